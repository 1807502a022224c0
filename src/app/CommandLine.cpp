#include "app/CommandLine.h"

#include <cstring>

namespace
{

// Laid out for help2man, which makes the manual page from it.
const char *const HelpText = R"(Usage: tq84 [OPTION]...
Desktop configuration and test tool for the TQ84, an eight-channel RTD
(PT100/PT1000) temperature transmitter answering Modbus RTU on a serial line.
Pick a port and its line settings, open it, then read temperatures and offsets,
write the module's settings and watch every frame in the hex monitor.

The window names ports COM1 ... COM100. On Linux COM1-32 are /dev/ttyS0-31,
COM33-64 /dev/ttyUSB0-31 and COM65-96 /dev/ttyACM0-31; these devices belong to
the group dialout, so the user must be a member of it to open them.

      --lang zh|en the window's language, remembered for the next start
                   (default: Chinese where the user's language is Chinese
                   or none is set, English elsewhere)
  -h, --help       show this help and exit
  -v, --version    show the version and exit

Qt's own options (-platform, -style, ...) are accepted as well.

Environment:
  TQ84_PORT_DIR    port n is $TQ84_PORT_DIR/COMn (a link or a device node)

Files:
  ~/.config/tq84/tq84.ini  the last opened port and baud rate, the language
)";

} // namespace

std::optional<std::string> InfoOptionText(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)
            return std::string(HelpText);
        if (std::strcmp(a, "--version") == 0 || std::strcmp(a, "-v") == 0)
            return std::string("tq84 " TQ84_VERSION "\n");
    }
    return std::nullopt;
}

std::optional<std::string> LanguageArgument(int argc, const char *const *argv, std::string &error)
{
    std::optional<std::string> word;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--lang") == 0) {
            word = i + 1 < argc ? argv[++i] : "";
        } else if (std::strncmp(a, "--lang=", 7) == 0) {
            word = a + 7;
        } else {
            continue;
        }
        if (*word != "zh" && *word != "en") {
            error = "--lang takes zh or en";
            return std::nullopt;
        }
    }
    return word;
}
