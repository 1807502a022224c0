#pragma once
// The options the window answers without opening a display.

#include <optional>
#include <string>

// The text to print for --help/-h or --version/-v (the first one given wins),
// or nothing when the window is to start. Every other argument is left to Qt
// (-platform, -style ...), so nothing else is refused here.
std::optional<std::string> InfoOptionText(int argc, const char *const *argv);

// The word of --lang zh|en (also --lang=WORD), or nothing when it is not
// given; error is set when it is given without zh or en.
std::optional<std::string> LanguageArgument(int argc, const char *const *argv, std::string &error);
