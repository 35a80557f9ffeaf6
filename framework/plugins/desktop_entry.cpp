/*
 * Builds the text of an XDG autostart desktop entry and reads back whether such a text leaves the
 * program enabled. autostart_entry quotes each Exec argument with quote_exec_argument, then passes
 * the joined Exec line and the name through escape_value. This gives the two levels of escaping
 * that desktop entries use. hidden_autostart_entry appends Hidden=true to that text, and
 * entry_enabled scans only the lines of the [Desktop Entry] group.
 */
#include "framework/plugins/desktop_entry.hpp"

#include <QString>

namespace orvik::fw {

namespace {

// Any of these characters in an argument makes quote_exec_argument wrap it in double quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Checks for valid UTF-8 by a round trip through QString. Invalid byte sequences do not come back
// unchanged, so the comparison fails for them.
bool valid_utf8(std::string_view text) {
    auto decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return decoded.toUtf8() == QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

}  // namespace

std::string quote_exec_argument(std::string_view arg) {
    // Gives examples of the quoting. "50%" becomes 50%% without quotes, "a b" becomes "a b" in
    // quotes, and C$x becomes "C\$x"; an empty argument becomes "" so that it still counts as one
    // argument.
    bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) {
        out += '"';
    }
    for (char c : arg) {
        if (c == '%') {
            out += "%%";
            continue;
        }
        // Backslashes added here are doubled again later by escape_value. So "C\$x" is stored in
        // the file as "C\\$x".
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
        }
        out += c;
    }
    if (quote) {
        out += '"';
    }
    return out;
}

std::string escape_value(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == ' ' && i == 0) {
            out += "\\s";
        } else {
            out += c;
        }
    }
    return out;
}

Expected<std::string, std::string> autostart_entry(const AutostartSettings& settings) {
    const std::string path = settings.executable.string();
    // Both the path and the name go into a UTF-8 text file, so either one failing stops the entry
    // from being built.
    if (!valid_utf8(path) || !valid_utf8(settings.app_name)) {
        return unexpected(std::string("the program's path or name is not UTF-8 text"));
    }
    std::string exec = quote_exec_argument(path);
    for (const auto& arg : settings.args) {
        exec += ' ' + quote_exec_argument(arg);
    }
    return "[Desktop Entry]\nType=Application\nName=" + escape_value(settings.app_name) +
           "\nExec=" + escape_value(exec) + "\n";
}

Expected<std::string, std::string> hidden_autostart_entry(const AutostartSettings& settings) {
    auto text = autostart_entry(settings);
    if (!text) {
        return text;
    }
    return *text + "Hidden=true\n";
}

bool entry_enabled(std::string_view text) {
    bool in_entry = false;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        auto line = trim(text.substr(start, end - start));
        start = end + 1;
        // Any group header switches the state, so keys under a later group such as a desktop
        // action are ignored.
        if (line.starts_with('[')) {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        auto eq = line.find('=');
        if (!in_entry || eq == std::string_view::npos) {
            continue;
        }
        auto key = trim(line.substr(0, eq));
        auto value = trim(line.substr(eq + 1));
        // Matches only the exact values "true" and "false" after trimming, and the first matching
        // key anywhere in the group decides. Text with no such key, including empty text, counts
        // as enabled.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

}  // namespace orvik::fw
