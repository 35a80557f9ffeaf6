// Start at login on Linux: where the entry goes, what "is on" reads, what turning it
// off removes, the Exec line's quoting, and the generated file as the desktop tools see it.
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
#include <thread>

namespace orvik::test {

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The test runs as root, which writes anywhere: while alive, this drops the right to
// override file permissions, so a folder without write permission refuses access.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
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
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Fresh configuration folders for each test: the user's, and two machine-wide ones.
class XdgFolders : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvik-autostart-XXXXXX";
        root = mkdtemp(pattern);
        user = root / "home" / "config";
        machine = root / "etc" / "xdg";
        machine2 = root / "usr" / "etc";
        fs::create_directories(user);
        fs::create_directories(machine);
        setenv("XDG_CONFIG_HOME", user.c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (machine.string() + ":" + machine2.string()).c_str(), 1);
    }
    void TearDown() override {
        fs::permissions(machine, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }

    fs::path user_entry() const { return user / "autostart" / "Orvik.desktop"; }
    fs::path machine_entry() const { return machine / "autostart" / "Orvik.desktop"; }
    fs::path machine2_entry() const { return machine2 / "autostart" / "Orvik.desktop"; }

    // Takes away write permission from the first machine-wide folder.
    void lock_machine() {
        fs::create_directories(machine / "autostart");
        fs::permissions(machine / "autostart",
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
        fs::permissions(machine,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    void unlock_machine() {
        fs::permissions(machine, fs::perms::owner_write, fs::perm_options::add);
        fs::permissions(machine / "autostart", fs::perms::owner_write, fs::perm_options::add);
    }

    fw::Autostart autostart(const fs::path& exe = "/opt/orvik/orvik") const {
        return fw::Autostart(fw::AutostartSettings{"Orvik", exe, {"--hidden"}});
    }

    fs::path root, user, machine, machine2;
};

constexpr const char* kEnabled = "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\n";
constexpr const char* kHidden =
    "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\nHidden=true\n";
constexpr const char* kGnomeOff =
    "[Desktop Entry]\nType=Application\nName=Orvik\nExec=x\nX-GNOME-Autostart-enabled=false\n";

}  // namespace

TEST_F(XdgFolders, TurningOnWritesMachineWideWhenTheFolderMayBeWritten) {
    ASSERT_TRUE(autostart().enable());
    EXPECT_EQ(read_text(machine_entry()),
              "[Desktop Entry]\nType=Application\nName=Orvik\nExec=/opt/orvik/orvik --hidden\n");
    EXPECT_FALSE(fs::exists(user_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), true);
}

TEST_F(XdgFolders, TurningOnWritesForTheUserWhenMachineWideIsRefused) {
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
    fs::remove_all(machine);
    write_text(machine, "not a folder");
    auto result = autostart().enable();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(machine.string()), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(user_entry()));
}

TEST_F(XdgFolders, TurningOnKeepsTheWinningUserEntry) {
    write_text(user_entry(), kHidden);
    ASSERT_TRUE(autostart().enable());
    EXPECT_TRUE(fs::exists(machine_entry()));
    EXPECT_EQ(autostart().is_enabled().value(), false);
}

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
    fs::create_directories(user_entry() / "inside");
    EXPECT_FALSE(autostart().is_enabled());
}

TEST_F(XdgFolders, TurningOffRemovesBothEntries) {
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

TEST_F(XdgFolders, TurningOffPassesOverARefusedMachineEntry) {
    write_text(user_entry(), kEnabled);
    write_text(machine_entry(), kEnabled);
    lock_machine();
    {
        WithoutFileOverride no_override;
        auto result = autostart().disable();
        ASSERT_TRUE(result) << result.error();
    }
    unlock_machine();
    EXPECT_TRUE(fs::exists(machine_entry()));
    EXPECT_FALSE(fs::exists(user_entry()));
}

TEST_F(XdgFolders, TurningOffFailsWhenTheUserEntryCannotGo) {
    fs::create_directories(user_entry() / "inside");
    EXPECT_FALSE(autostart().disable());
}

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
    auto text = fw::autostart_entry(fw::AutostartSettings{"Orvik", "/a b/$x\\y", {"--hidden"}});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "[Desktop Entry]\nType=Application\nName=Orvik\nExec=\"/a b/\\\\$x\\\\\\\\y\" "
              "--hidden\n");
}

TEST(AutostartEntry, RefusesAPathThatIsNotUtf8) {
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
    fs::path folder = root / GetParam().folder;
    fs::create_directories(folder);
    fs::path program = folder / "fake orvik";
    fs::path out = root / "launched.txt";
    write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                            out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" + out.string() +
                            "'\n");
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);

    ASSERT_TRUE(autostart(program).enable());
    const auto entry = machine_entry();
    ASSERT_TRUE(fs::exists(entry));

    std::string validate = "desktop-file-validate '" + entry.string() + "' 2>&1";
    FILE* pipe = popen(validate.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        report += buffer;
    }
    EXPECT_EQ(pclose(pipe), 0) << report;
    EXPECT_EQ(report.find("error"), std::string::npos) << report;
    if (!GetParam().gio_launches) {
        EXPECT_NE(read_text(entry).find("%%"), std::string::npos);
        return;
    }

    std::string launch = "DBUS_SESSION_BUS_ADDRESS=disabled: gio launch '" + entry.string() + "'";
    ASSERT_EQ(std::system(launch.c_str()), 0) << read_text(entry);
    for (int i = 0; i < 500 && !fs::exists(out); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_text(out), "--hidden\n") << read_text(entry);
}

INSTANTIATE_TEST_SUITE_P(Paths, GeneratedEntry,
                         testing::Values(PathCase{"plain", "plain", true},
                                         PathCase{"space", "with space", true},
                                         PathCase{"dollar", "dollar$HOME", true},
                                         PathCase{"quote_backslash", "quote\"and\\backslash", true},
                                         PathCase{"tick_parens", "tick`x (paren)", true},
                                         PathCase{"percent", "percent%u", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace orvik::test
