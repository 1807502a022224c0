#pragma once
// Process-wide set-up shared by the program's entry and its windows.

#include "platform/Language.h"

#include <optional>

// Makes the pictures built into the window library reachable under ":/tq84/".
// The library is static, so its resources register only when asked.
void LoadAppResources();

// The language (--lang, else the remembered one, else the user's) with its
// translation, resources, the "宋体" font substitutes (ui/UiToolkit.h), a word
// on standard error when the window speaks Chinese and no font has Chinese
// characters, and the window icon; call once after QApplication exists.
void PrepareApplication(std::optional<platform::Language> given = std::nullopt);
