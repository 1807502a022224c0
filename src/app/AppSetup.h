#pragma once
// Process-wide set-up shared by the program's entry and its windows.

// Makes the pictures built into the window library reachable under ":/tq84/".
// The library is static, so its resources register only when asked.
void LoadAppResources();

// The windows ask for "宋体" (SimSun), which Linux desktops lack; map it to an
// installed CJK face so captions keep a Song-style look and their metrics.
void InstallFontSubstitutes();

// Everything above plus the window icon; call once after QApplication exists.
void PrepareApplication();
