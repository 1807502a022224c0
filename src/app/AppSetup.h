#pragma once
// Process-wide set-up shared by the program's entry and its windows.

// Makes the pictures built into the window library reachable under ":/tq84/".
// The library is static, so its resources register only when asked.
void LoadAppResources();

// Resources, the "宋体" font substitutes (ui/UiToolkit.h), a word on standard
// error when no font has Chinese characters, and the window icon; call once
// after QApplication exists.
void PrepareApplication();
