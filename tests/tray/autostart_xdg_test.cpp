// Start at login on Linux: where the entry goes, what "is on" reads, that turning it on
// or off leaves "is on" telling the truth whatever the folders held, the Exec line's
// quoting, and the generated file as the desktop tools see it.
#include "framework/plugins/autostart.hpp"
#include "framework/plugins/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <utility>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

// A missing file reads as empty, which lets tests compare it with the expected entry text.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    // Parents are created first so that an entry can go into an autostart folder that does not
    // exist yet.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// desktop-file-validate's exit status and report for an entry.
std::pair<int, std::string> validate(const fs::path& entry) {
    // 2>&1 folds the validator's warnings and errors into the report that tests search.
    std::string command = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return {-1, "desktop-file-validate could not be started"};
    }
    std::string report;
    char buffer[512];
    // fgets hands over at most one line per call, so the report keeps the validator's line breaks.
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        report += buffer;
    }
    // pclose gives the raw wait status, so 0 means the validator ran and exited with 0.
    return {pclose(pipe), report};
}

// The test runs as root, which writes anywhere: while alive, this drops the right to
// override file permissions, so a folder without write permission refuses access.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        // Version 3 data comes in two 32-bit words, hence the two-element arrays. If capget fails,
        // active_ stays false and nothing is restored later.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Only the effective set of the first word changes, and it holds the capabilities numbered
        // below 32, these two included. The permitted set is kept, so the saved sets can be put
        // back.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // capset acts on the calling thread only, so the autostart calls inside the scope must run
        // on this thread to be checked like an ordinary user's.
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) {
            syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  private:
    __user_cap_header_struct header_{};
    // The capability sets as they were before the drop, written back by the destructor.
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Fresh configuration folders for each test: the user's, and two machine-wide ones.
class XdgFolders : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in the buffer, which is copied into root before the buffer
        // goes away.
        char pattern[] = "/tmp/orvik-autostart-XXXXXX";
        root = mkdtemp(pattern);
        user = root / "home" / "config";
        machine = root / "etc" / "xdg";
        // machine2 is listed in XDG_CONFIG_DIRS but not created, so tests meet a listed folder
        // that is missing until something is placed there.
        machine2 = root / "usr" / "etc";
        fs::create_directories(user);
        fs::create_directories(machine);
        setenv("XDG_CONFIG_HOME", user.c_str(), 1);
        // The list order makes machine the first machine-wide folder and machine2 the later one,
        // which first_machine_wins relies on.
        setenv("XDG_CONFIG_DIRS", (machine.string() + ":" + machine2.string()).c_str(), 1);
    }
    void TearDown() override {
        // Locked folders get owner write back before removal; unlock ignores errors, so a folder
        // or autostart folder that was never made is fine.
        for (const auto& folder : {user, machine, machine2}) {
            unlock(folder);
        }
        fs::remove_all(root);
    }

    fs::path user_entry() const { return user / "autostart" / "Orvik.desktop"; }
    fs::path machine_entry() const { return machine / "autostart" / "Orvik.desktop"; }
    fs::path machine2_entry() const { return machine2 / "autostart" / "Orvik.desktop"; }

    // Takes away write permission from a configuration folder and its "autostart".
    static void lock(const fs::path& folder) {
        // lock removes write for owner, group and others from the autostart folder, creating it if
        // needed, and from the folder above it. Without override rights, neither a new entry nor a
        // new autostart folder can then be made there.
        constexpr auto write =
            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        fs::create_directories(folder / "autostart");
        fs::permissions(folder / "autostart", write, fs::perm_options::remove);
        fs::permissions(folder, write, fs::perm_options::remove);
    }
    static void unlock(const fs::path& folder) {
        std::error_code ec;
        fs::permissions(folder, fs::perms::owner_write, fs::perm_options::add, ec);
        fs::permissions(folder / "autostart", fs::perms::owner_write, fs::perm_options::add, ec);
    }
    void lock_machine() { lock(machine); }
    void unlock_machine() { unlock(machine); }

    // Each call builds a new Autostart from the same settings, with --hidden as the only argument.
    // That argument follows the program path in the Exec line.
    fw::Autostart autostart(const fs::path& exe = "/opt/orvik/orvik") const {
        return fw::Autostart(fw::AutostartSettings{"Orvik", exe, {"--hidden"}});
    }

    fs::path root, user, machine, machine2;
};

// These are minimal entries: one that starts at login, one turned off by the standard Hidden key,
// and one turned off by GNOME's own key.
constexpr const char* kEnabled = "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\n";
constexpr const char* kHidden =
    "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\nHidden=true\n";
constexpr const char* kGnomeOff =
    "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\nX-GNOME-Autostart-enabled=false\n";

}  // namespace

// With writable folders, the entry goes to the first machine-wide folder and no user entry is
// made.
TEST_F(XdgFolders, TurningOnWritesMachineWideWhenTheFolderMayBeWritten) {
    ASSERT_TRUE(autostart().enable());
    EXPECT_EQ(read_text(machine_entry()),
              "[Desktop Entry]\nType=Application\nName=Orvik\nExec=/opt/orvik/orvik --hidden\n");
    EXPECT_FALSE(fs::exists(user_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

TEST_F(XdgFolders, TurningOnWritesForTheUserWhenMachineWideIsRefused) {
    // The lock comes before the override is dropped, and rights return at the block's end, so the
    // checks below run as plain root again.
    lock_machine();
    {
        WithoutFileOverride no_override;
        auto result = autostart().enable();
        ASSERT_TRUE(result) << result.error();
    }
    EXPECT_FALSE(fs::exists(machine_entry()));
    EXPECT_TRUE(fs::exists(user_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

TEST_F(XdgFolders, TurningOnFailsWhenTheMachineFolderIsBrokenOtherwise) {
    // machine is replaced by a plain file, so the failure is no permission refusal. The error must
    // name the machine path, and there must be no fallback to a user entry.
    fs::remove_all(machine);
    write_text(machine, "not a folder");
    auto result = autostart().enable();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(machine.string()), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(user_entry()));
}

TEST_F(XdgFolders, TurningOnRemovesAUserEntryThatTurnsItOff) {
    // A hiding user entry would outrank the new machine entry, so turning on must remove it.
    write_text(user_entry(), kHidden);
    ASSERT_TRUE(autostart().enable());
    EXPECT_TRUE(fs::exists(machine_entry()));
    EXPECT_FALSE(fs::exists(user_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

TEST_F(XdgFolders, TurningOnKeepsAUserEntryThatTurnsItOn) {
    // A user entry that already turns it on is kept byte for byte.
    write_text(user_entry(), kEnabled);
    ASSERT_TRUE(autostart().enable());
    EXPECT_TRUE(fs::exists(machine_entry()));
    EXPECT_EQ(read_text(user_entry()), kEnabled);
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

// Each case holds the entry text for each folder and the answer is_enabled must give. The name
// becomes the test's suffix.
struct IsOnCase {
    const char* name;
    const char* user;      // nullptr: no entry
    const char* machine;   // first machine-wide folder
    const char* machine2;  // second machine-wide folder
    bool on;
};

class IsOn : public XdgFolders, public testing::WithParamInterface<IsOnCase> {};

TEST_P(IsOn, ReadsTheWinningEntry) {
    const auto& c = GetParam();
    if (c.user) {
        write_text(user_entry(), c.user);
    }
    if (c.machine) {
        write_text(machine_entry(), c.machine);
    }
    if (c.machine2) {
        write_text(machine2_entry(), c.machine2);
    }
    auto result = autostart().is_enabled();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.on);
}

// The lookup order is user, machine, then machine2; the first entry found decides, and Hidden=true
// or X-GNOME-Autostart-enabled=false in it reads as off. For example, first_machine_wins has a
// hidden entry in machine and an enabled one in machine2, which gives false. other_group_ignored
// puts Hidden=true under a [Desktop Action x] group, where it must not count, which gives true.
INSTANTIATE_TEST_SUITE_P(
    Entries, IsOn,
    testing::Values(IsOnCase{"none", nullptr, nullptr, nullptr, false},
                    IsOnCase{"machine", nullptr, kEnabled, nullptr, true},
                    IsOnCase{"user", kEnabled, nullptr, nullptr, true},
                    IsOnCase{"second_machine_folder", nullptr, nullptr, kEnabled, true},
                    IsOnCase{"machine_hidden", nullptr, kHidden, nullptr, false},
                    IsOnCase{"machine_gnome_off", nullptr, kGnomeOff, nullptr, false},
                    IsOnCase{"user_hidden_wins", kHidden, kEnabled, nullptr, false},
                    IsOnCase{"user_gnome_off_wins", kGnomeOff, kEnabled, nullptr, false},
                    IsOnCase{"user_wins_over_hidden_machine", kEnabled, kHidden, nullptr, true},
                    IsOnCase{"first_machine_wins", nullptr, kHidden, kEnabled, false},
                    IsOnCase{"other_group_ignored",
                             "[Desktop Entry]\nName=Orvik\n"
                             "[Desktop Action x]\nHidden=true\n",
                             nullptr, nullptr, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(XdgFolders, AnUnreadableEntryIsAnError) {
    // A folder standing where the user entry should be cannot be read as a file, and is_enabled
    // must report an error rather than off.
    fs::create_directories(user_entry() / "inside");
    EXPECT_FALSE(autostart().is_enabled());
}

TEST_F(XdgFolders, TurningOffRemovesBothEntries) {
    // With writable folders, turning off deletes entries rather than hiding them.
    write_text(user_entry(), kEnabled);
    write_text(machine_entry(), kEnabled);
    ASSERT_TRUE(autostart().disable());
    EXPECT_FALSE(fs::exists(user_entry()));
    EXPECT_FALSE(fs::exists(machine_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), false);
}

TEST_F(XdgFolders, TurningOffWithNoEntrySucceeds) {
    EXPECT_TRUE(autostart().disable());
}

TEST_F(XdgFolders, TurningOffHidesARefusedMachineEntryForTheUser) {
    // When the machine entry cannot be removed, turning off writes a user entry with Hidden=true
    // added to the generated text. That entry must pass desktop-file-validate with no occurrence
    // of "error" in the report.
    write_text(user_entry(), kEnabled);
    write_text(machine_entry(), kEnabled);
    lock_machine();
    {
        WithoutFileOverride no_override;
        auto result = autostart().disable();
        ASSERT_TRUE(result) << result.error();
    }
    unlock_machine();
    EXPECT_EQ(read_text(machine_entry()), kEnabled);
    EXPECT_EQ(read_text(user_entry()),
              "[Desktop Entry]\nType=Application\nName=Orvik\nExec=/opt/orvik/orvik --hidden\n"
              "Hidden=true\n");
    EXPECT_EQ(autostart().is_enabled().value(), false);
    auto [status, report] = validate(user_entry());
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
}

TEST_F(XdgFolders, TurningOffLeavesNoHiddenEntryWhenNothingIsLeft) {
    // With both machine entries removable, nothing is left to override, so no hiding user entry is
    // written.
    write_text(machine_entry(), kEnabled);
    write_text(machine2_entry(), kEnabled);
    ASSERT_TRUE(autostart().disable());
    EXPECT_FALSE(fs::exists(machine_entry()));
    EXPECT_FALSE(fs::exists(machine2_entry()));
    EXPECT_FALSE(fs::exists(user_entry()));
}

TEST_F(XdgFolders, TurningOffFailsWhenTheUserEntryCannotGo) {
    // A non-empty folder in the user entry's place cannot be removed as a file, so disable must
    // fail.
    fs::create_directories(user_entry() / "inside");
    EXPECT_FALSE(autostart().disable());
}

// What the folders hold before turning on or off, and the error each must give; nullptr
// means it must succeed, after which "is on" must read what was asked for. In the error
// texts "{user}", "{machine}" and "{machine2}" stand for the entry's path in that folder.
enum Locked : unsigned { kNoLock = 0, kUser = 1, kMachine = 2, kMachine2 = 4 };

// text is compared with this constant by pointer, so only kFolder itself means a folder, never
// equal text.
constexpr const char* kFolder = "(a folder)";

struct StartCase {
    const char* name;
    const char* user;  // entry text, nullptr for none, kFolder for a folder in its place
    const char* machine;
    const char* machine2;
    // This is a bitwise OR of Locked values; for example, kUser | kMachine is 3 and locks the user
    // folder and the first machine folder.
    unsigned locked;
    const char* on_error;
    const char* off_error;
};

// Only the case name appears in GoogleTest's messages.
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.name;
}

class FromAnyStart : public XdgFolders, public testing::WithParamInterface<StartCase> {
  protected:
    // Entries are placed before any folder is locked, so a locked folder already holds its entry.
    void SetUp() override {
        XdgFolders::SetUp();
        const auto& c = GetParam();
        place(user_entry(), c.user);
        place(machine_entry(), c.machine);
        place(machine2_entry(), c.machine2);
        // Each set bit locks one folder. kMachine2 alone locks machine2, and lock creates machine2
        // and its autostart folder on the way.
        for (auto [bit, folder] : {std::pair{kUser, user}, std::pair{kMachine, machine},
                                   std::pair{kMachine2, machine2}}) {
            if ((c.locked & bit) != 0) {
                lock(folder);
            }
        }
    }

    static void place(const fs::path& path, const char* text) {
        if (text == kFolder) {
            fs::create_directories(path / "inside");
        } else if (text) {
            write_text(path, text);
        }
    }

    // Every occurrence of each placeholder is replaced by the full entry path. For example,
    // "{user}: Permission denied" becomes the user entry's path followed by ": Permission denied".
    std::string expand(std::string text) const {
        for (const auto& [key, path] :
             {std::pair{"{user}", user_entry()}, std::pair{"{machine2}", machine2_entry()},
              std::pair{"{machine}", machine_entry()}}) {
            for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
                text.replace(at, std::string_view(key).size(), path.string());
            }
        }
        return text;
    }

    void expect(bool on, const char* error) {
        // The call runs without override rights inside the block, and the checks after it run with
        // the rights restored.
        Expected<Ok, std::string> result = Ok{};
        {
            WithoutFileOverride no_override;
            result = on ? autostart().enable() : autostart().disable();
        }
        // An expected error must match exactly after expansion. On success, is_enabled must read
        // what was asked for.
        if (error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), expand(error));
            return;
        }
        ASSERT_TRUE(result) << result.error();
        auto now = autostart().is_enabled();
        ASSERT_TRUE(now) << now.error();
        EXPECT_EQ(*now, on);
    }
};

TEST_P(FromAnyStart, TurningOnLeavesItOnOrSaysWhy) {
    expect(true, GetParam().on_error);
}

TEST_P(FromAnyStart, TurningOffLeavesItOffOrSaysWhy) {
    expect(false, GetParam().off_error);
}

// This is the error when the machine entry cannot be deleted and the hiding user entry cannot be
// written either: the machine's error comes first, then the user's.
constexpr const char* kRefused =
    "{machine}: Permission denied; hiding the entry for this user "
    "failed: {user}: Permission denied";

// In all_locked, turning on is refused by machine, falls back to the user folder, which is locked
// too, and so names only {user}; turning off has nothing to remove and succeeds.
// all_locked_with_machine_entry adds a machine entry, so turning off must hide it and fails with
// kRefused.
INSTANTIATE_TEST_SUITE_P(
    Folders, FromAnyStart,
    testing::Values(
        StartCase{"none", nullptr, nullptr, nullptr, kNoLock, nullptr, nullptr},
        StartCase{"machine", nullptr, kEnabled, nullptr, kNoLock, nullptr, nullptr},
        StartCase{"later_folder", nullptr, nullptr, kEnabled, kNoLock, nullptr, nullptr},
        StartCase{"later_folder_locked", nullptr, nullptr, kEnabled, kMachine2, nullptr, nullptr},
        StartCase{"user_hidden", kHidden, kEnabled, nullptr, kNoLock, nullptr, nullptr},
        StartCase{"user_gnome_off", kGnomeOff, nullptr, nullptr, kNoLock, nullptr, nullptr},
        StartCase{"user_hides_locked_later_folder", kHidden, nullptr, kEnabled, kMachine2, nullptr,
                  nullptr},
        StartCase{"machine_locked", nullptr, nullptr, nullptr, kMachine, nullptr, nullptr},
        StartCase{"machine_locked_with_entry", nullptr, kEnabled, nullptr, kMachine, nullptr,
                  nullptr},
        StartCase{"machine_locked_user_hidden", kHidden, kEnabled, nullptr, kMachine, nullptr,
                  nullptr},
        StartCase{"all_locked", nullptr, nullptr, nullptr, kUser | kMachine,
                  "{user}: Permission denied", nullptr},
        StartCase{"all_locked_with_machine_entry", nullptr, kEnabled, nullptr, kUser | kMachine,
                  "{user}: Permission denied", kRefused},
        StartCase{"user_hidden_user_locked", kHidden, kEnabled, nullptr, kUser,
                  "{user}: Permission denied", nullptr},
        StartCase{"user_entry_is_a_folder", kFolder, nullptr, nullptr, kNoLock,
                  "{user}: Is a directory", "{user}: Is a directory"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct QuoteCase {
    const char* arg;
    const char* quoted;
};

class ExecQuoting : public testing::TestWithParam<QuoteCase> {};

TEST_P(ExecQuoting, FollowsTheDesktopEntryRules) {
    EXPECT_EQ(fw::quote_exec_argument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, ExecQuoting,
    testing::Values(QuoteCase{"/usr/bin/orvik", "/usr/bin/orvik"},
                    QuoteCase{"--hidden", "--hidden"}, QuoteCase{"/a b/orvik", "\"/a b/orvik\""},
                    QuoteCase{"/a$b", "\"/a\\$b\""}, QuoteCase{"/a%b", "/a%%b"},
                    QuoteCase{"/a\"b", "\"/a\\\"b\""}, QuoteCase{"/a\\b", "\"/a\\\\b\""},
                    QuoteCase{"/a`b", "\"/a\\`b\""}, QuoteCase{"/a'b", "\"/a'b\""},
                    QuoteCase{"", "\"\""}));

TEST(AutostartEntry, EscapesTheExecLineAsAStringValue) {
    // Quoting turns $ into a backslash plus $ and the path's backslash into two backslashes. The
    // key file's string escaping then doubles each backslash, giving two backslashes before $ and
    // four between x and y.
    auto text = fw::autostart_entry(fw::AutostartSettings{"Orvik", "/a b/$x\\y", {"--hidden"}});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Orvik\nExec=\"/a b/\\\\$x\\\\\\\\y\" "
              "--hidden\n");
}

TEST(AutostartEntry, RefusesAPathThatIsNotUtf8) {
    // A lone 0xff byte is not valid UTF-8, which desktop entry values must be.
    EXPECT_FALSE(fw::autostart_entry(fw::AutostartSettings{"Orvik", "/a/\xff", {"--hidden"}}));
}

// Paths that need quoting: each generated entry passes the validator, and launching it
// through GIO starts the program with "--hidden".
struct PathCase {
    const char* name;
    const char* folder;
    // GIO looks for the program under the Exec line's first word before it undoes the
    // doubled '%', so it cannot launch a program whose path holds one.
    bool gio_launches;
};

class GeneratedEntry : public XdgFolders, public testing::WithParamInterface<PathCase> {};

TEST_P(GeneratedEntry, ValidatesAndLaunchesWithHidden) {
    // The folder name carries the characters under test, and the program name holds a space, so
    // every path needs quoting.
    fs::path folder = root / GetParam().folder;
    fs::create_directories(folder);
    fs::path program = folder / "fake orvik";
    fs::path out = root / "launched.txt";
    // The fake program writes its arguments one per line to a scratch file and renames it into
    // place. out therefore appears only when complete, and the wait below never reads half of it.
    write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() +
                            "'\n");
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);

    ASSERT_TRUE(autostart(program).enable());
    const auto entry = machine_entry();
    ASSERT_TRUE(fs::exists(entry));

    auto [status, report] = validate(entry);
    EXPECT_EQ(status, 0) << report;
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
    // For a path holding %, only the doubled % in the entry is checked.
    if (!GetParam().gio_launches) {
        EXPECT_NE(read_text(entry).find("%%"), std::string::npos);
        return;
    }

    // Setting the bus address to disabled: keeps gio off any session bus. The program may still be
    // running when system returns, so out is polled.
    std::string launch = "DBUS_SESSION_BUS_ADDRESS=disabled: gio launch '" + entry.string() + "'";
    ASSERT_EQ(std::system(launch.c_str()), 0) << read_text(entry);
    // The loop polls at most 500 times 20 ms, about 10 s.
    for (int i = 0; i < 500 && !fs::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_text(out), "--hidden\n") << read_text(entry);
}

// percent%u puts a field-code-like %u in the path, which the entry must double rather than leave
// to expand.
INSTANTIATE_TEST_SUITE_P(Paths, GeneratedEntry,
                         testing::Values(PathCase{"plain", "plain", true},
                                         PathCase{"space", "with space", true},
                                         PathCase{"dollar", "dollar$HOME", true},
                                         PathCase{"quote_backslash", "quote\"and\\backslash", true},
                                         PathCase{"tick_parens", "tick`x (paren)", true},
                                         PathCase{"percent", "percent%u", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace orvik::test
