/*
 * Tests the store of the state file. Store::open reads state.json in a data folder: an accepted
 * secret and start-at-login flag are kept and the file is left untouched, while anything refused
 * is replaced by a new link with the flag false, saved at once. A save writes the write_saved text
 * to state.json.tmp and renames it over state.json, giving 119 bytes with the flag true and 120
 * with it false, readable by the owner only. The tests prove a file was untouched through its
 * inode and modification time, and make saves fail by putting folders where files belong.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/store.hpp"
#include "tests/support/temp_folder.hpp"

namespace orvik_desktop {
namespace {

namespace fs = std::filesystem;
using orvik::test::read_bytes;
using orvik::test::TempFolder;
using orvik::test::write_bytes;

// 64 lowercase hexadecimal characters, the length and case the store accepts (63, 65 and an
// uppercase letter are refused below); other_secret is a second valid secret.
const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string other_secret = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Inode and modification time together: a rewrite through a scratch file and a rename gives a new
// inode, and a write in place changes the time.
struct FileIdentity {
    ino_t inode = 0;
    struct timespec mtime {};
};

FileIdentity identity(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // st_mtim keeps nanoseconds, so even a fast rewrite within the same second shows.
    return {st.st_ino, st.st_mtim};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // a plain owner-only file reads 0600.
    return st.st_mode & 07777;
}

// A value `levels` arrays or objects deep around `inner`: arrays only, or arrays and
// objects taking turns, outermost first.
std::string nested(std::size_t levels, bool mixed, std::string_view inner = "\"x\"") {
    // Example: nested(3, true) builds the opening [{"k":[ and the closing ]}], which reversed is
    // ]}], giving [{"k":["x"]}].
    std::string opening;
    std::string closing;
    for (std::size_t i = 0; i < levels; ++i) {
        const bool object = mixed && i % 2 == 1;
        opening += object ? "{\"k\":" : "[";
        closing += object ? '}' : ']';
    }
    // closing is built outermost first, so it is reversed to close the innermost level first.
    return opening + std::string(inner) + std::string(closing.rbegin(), closing.rend());
}

// Each test gets its own temporary folder; state() and scratch() are the two paths the store uses
// inside it.
class StoreTest : public ::testing::Test {
  protected:
    fs::path state() const { return folder_.path() / "state.json"; }
    fs::path scratch() const { return folder_.path() / "state.json.tmp"; }
    const fs::path& folder() const { return folder_.path(); }

    // Writes a state file with the given bytes and an old modification time, so that
    // a rewrite would show.
    void put_state(std::string_view bytes) const {
        write_bytes(state(), bytes);
        // A fixed time 24 × 365 hours after file_time_type's epoch; any rewrite replaces it with
        // the current time.
        fs::last_write_time(state(), fs::file_time_type(std::chrono::hours(24 * 365)));
    }

    Store open_ok() const {
        auto store = Store::open(folder());
        EXPECT_TRUE(store) << (store ? "" : store.error().text());
        // On failure an empty Store is returned, so the test goes on and reports the remaining
        // mismatches too.
        return store ? std::move(*store) : Store{};
    }

  private:
    TempFolder folder_;
};

TEST(SavedForm, ExactBytesWithTheFlagTrue) {
    const std::string bytes = write_saved({secret, true});
    EXPECT_EQ(bytes,
              "{\n  \"writeSecret\": \"" + secret + "\",\n  \"autostartInitialized\": true\n}");
    // 20 bytes before the secret, 64 of secret, 3 for the closing quote, comma and newline, 26 for
    // the indented flag key with colon and space, 4 for true, and 2 for the last newline and
    // brace: 119; false adds one byte.
    EXPECT_EQ(bytes.size(), 119U);
}

TEST(SavedForm, ExactBytesWithTheFlagFalse) {
    const std::string bytes = write_saved({secret, false});
    EXPECT_EQ(bytes,
              "{\n  \"writeSecret\": \"" + secret + "\",\n  \"autostartInitialized\": false\n}");
    EXPECT_EQ(bytes.size(), 120U);
}

struct AcceptedCase {
    const char* name;
    std::string bytes;
    bool flag;
};

TEST_F(StoreTest, AcceptedFormsKeepTheirSecretAndFlagAndAreNotRewritten) {
    const std::string s = "\"" + secret + "\"";
    const std::string good_flag = ",\"autostartInitialized\":true";
    const std::string escaped_secret = "\"\\u0030" + secret.substr(1, 62) + "\\u0066\"";
    // Accepted: extra keys in any order, a missing flag read as false, surrounding whitespace, an
    // array of the secret with an optional flag, escaped keys, repeated extra keys, known keys
    // nested inside extra values (ignored), and extra values nested up to 3,000,000 levels deep.
    const std::vector<AcceptedCase> cases = {
        {"written form, true", write_saved({secret, true}), true},
        {"written form, false", write_saved({secret, false}), false},
        {"extra keys",
         "{\"x\":1,\"writeSecret\":" + s +
             ",\"y\":[{\"a\":null},2e5,-3.5,false,\"t\"],\"autostartInitialized\":true,\"z\":{}}",
         true},
        {"keys in the other order", "{\"autostartInitialized\":true,\"writeSecret\":" + s + "}",
         true},
        {"no flag key", "{\"writeSecret\":" + s + "}", false},
        {"trailing line feed", write_saved({secret, true}) + "\n", true},
        {"whitespace around", " \t\r\n" + write_saved({secret, true}) + "\r\n\t ", true},
        {"array with secret and true", "[" + s + ",true]", true},
        {"array with secret and false", "[" + s + ", false]", false},
        {"array with one element", "[" + s + "]", false},
        {"escapes in key and secret",
         "{\"write\\u0053ecret\":" + escaped_secret + ",\"autostart\\u0049nitialized\":true}",
         true},
        {"extra keys repeated",
         "{\"a\":1,\"a\":[],\"writeSecret\":" + s + ",\"a\":{\"a\":1,\"a\":2},\"a\":\"x\"}", false},
        {"known keys nested under an extra key",
         "{\"n\":{\"writeSecret\":1,\"writeSecret\":2},\"writeSecret\":" + s +
             ",\"m\":[{\"autostartInitialized\":null}]}",
         false},
        {"number beyond a double under an extra key",
         "{\"big\":1e400,\"writeSecret\":" + s + ",\"autostartInitialized\":true}", true},
        {"non-ASCII text under an extra key",
         "{\"caf\xc3\xa9\":\"\xe2\x82\xac\",\"writeSecret\":" + s + "}", false},
        {"extra value 127 arrays deep",
         "{\"deep\":" + nested(127, false) + ",\"writeSecret\":" + s + good_flag + "}", true},
        {"extra value 200 arrays deep",
         "{\"writeSecret\":" + s + ",\"deep\":" + nested(200, false) + good_flag + "}", true},
        {"extra value 200 arrays and objects deep",
         "{\"deep\":" + nested(200, true, "[1,-2.5e3,true,null,{},[],\"\\u00e9]\"]") +
             ",\"writeSecret\":" + s + "}",
         false},
        {"extra value 100,000 arrays and objects deep",
         "{\"deep\":" + nested(100000, true) + ",\"writeSecret\":" + s + good_flag + "}", true},
        {"extra value 3,000,000 arrays deep",
         "{\"deep\":" + nested(3000000, false, "") + ",\"writeSecret\":" + s + "}", false},
        {"two deep values side by side under an extra key",
         "{\"a\":[" + nested(300, true) + "," + nested(300, false) + "],\"writeSecret\":" + s + "}",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // put_state rewrites the file and resets its time before each case, so the identity check
        // compares within the case only.
        put_state(c.bytes);
        const FileIdentity before = identity(state());
        const Store store = open_ok();
        EXPECT_EQ(store.pairing.secret, secret);
        EXPECT_EQ(store.pairing, *orvik::Pairing::from_secret(secret));
        EXPECT_EQ(store.autostart_initialized, c.flag);
        EXPECT_EQ(store.path, state());
        // An accepted file must be left exactly as it is: same bytes, same inode and same time to
        // the nanosecond.
        EXPECT_EQ(read_bytes(state()), c.bytes);
        const FileIdentity after = identity(state());
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
        EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
    }
}

struct RefusedCase {
    const char* name;
    std::string bytes;
};

TEST_F(StoreTest, RefusedFormsGiveANewLinkWithTheFlagFalse) {
    const std::string s = "\"" + secret + "\"";
    const std::string good_flag = ",\"autostartInitialized\":true";
    // Refused: a wrong secret length or case, a flag that is not a boolean, a known key given
    // twice even when one copy is escaped, trailing data, a byte-order mark or comment, invalid
    // UTF-8, top-level shapes that do not fit, and malformed or unfinished deep values.
    const std::vector<RefusedCase> cases = {
        {"empty", ""},
        {"whitespace only", " \t\r\n"},
        {"63 characters", "{\"writeSecret\":\"" + secret.substr(1) + "\"" + good_flag + "}"},
        {"65 characters", "{\"writeSecret\":\"" + secret + "0\"" + good_flag + "}"},
        {"uppercase hexadecimal",
         "{\"writeSecret\":\"" + secret.substr(0, 63) + "F\"" + good_flag + "}"},
        {"flag null", "{\"writeSecret\":" + s + ",\"autostartInitialized\":null}"},
        {"flag 1", "{\"writeSecret\":" + s + ",\"autostartInitialized\":1}"},
        {"flag \"true\"", "{\"writeSecret\":" + s + ",\"autostartInitialized\":\"true\"}"},
        {"flag an object", "{\"writeSecret\":" + s + ",\"autostartInitialized\":{}}"},
        {"secret missing", "{\"autostartInitialized\":true}"},
        {"secret a number", "{\"writeSecret\":5" + good_flag + "}"},
        {"secret an array", "{\"writeSecret\":[" + s + "]" + good_flag + "}"},
        {"writeSecret twice", "{\"writeSecret\":" + s + ",\"writeSecret\":" + s + good_flag + "}"},
        {"writeSecret twice, once escaped",
         "{\"writeSecret\":" + s + ",\"write\\u0053ecret\":" + s + good_flag + "}"},
        {"autostartInitialized twice", "{\"writeSecret\":" + s + good_flag + good_flag + "}"},
        {"text after the closing brace", write_saved({secret, true}) + "x"},
        {"a second value after the closing brace", write_saved({secret, true}) + "{}"},
        {"comma before the closing brace", "{\"writeSecret\":" + s + good_flag + ",}"},
        {"comma before the closing bracket", "[" + s + ",true,]"},
        {"byte-order mark", "\xef\xbb\xbf" + write_saved({secret, true})},
        {"comment", "/**/" + write_saved({secret, true})},
        {"invalid UTF-8 in an extra key", "{\"\xff\":1,\"writeSecret\":" + s + good_flag + "}"},
        {"invalid UTF-8 in an extra value",
         "{\"k\":\"\xc3\",\"writeSecret\":" + s + good_flag + "}"},
        {"invalid UTF-8 in the secret",
         "{\"writeSecret\":\"" + secret.substr(0, 63) + "\xc3\"" + good_flag + "}"},
        {"unfinished object", "{\"writeSecret\":" + s + good_flag},
        {"top-level null", "null"},
        {"top-level true", "true"},
        {"top-level number", "12"},
        {"top-level string", s},
        {"empty array", "[]"},
        {"three-element array", "[" + s + ",true,true]"},
        {"array with a number first", "[1,true]"},
        {"array with a string flag", "[" + s + ",\"true\"]"},
        {"array with a null flag", "[" + s + ",null]"},
        {"array with a nested array", "[[" + s + "],true]"},
        {"object and array mixed", "[{\"writeSecret\":" + s + "}]"},
        {"secret 200 arrays deep", "{\"writeSecret\":" + nested(200, false, s) + good_flag + "}"},
        {"deep extra value left open",
         "{\"deep\":" + std::string(200, '[') + ",\"writeSecret\":" + s + good_flag + "}"},
        {"deep extra value closed by the wrong bracket",
         "{\"deep\":" + std::string(150, '[') + "1" + std::string(100, ']') + "}" +
             std::string(49, ']') + ",\"writeSecret\":" + s + good_flag + "}"},
        {"comma before a deep closing bracket",
         "{\"deep\":" + nested(200, true, "[1,]") + ",\"writeSecret\":" + s + good_flag + "}"},
        {"missing colon in a deep object", "{\"deep\":" + nested(200, false, "{\"a\" 1}") +
                                               ",\"writeSecret\":" + s + good_flag + "}"},
        {"invalid UTF-8 deep in an extra value",
         "{\"deep\":" + nested(200, true, "\"\xc3\"") + ",\"writeSecret\":" + s + good_flag + "}"},
        {"number with a leading zero deep in an extra value",
         "{\"deep\":" + nested(200, true, "01") + ",\"writeSecret\":" + s + good_flag + "}"},
        {"number run into a nested array", "{\"x\":[1[2]],\"writeSecret\":" + s + good_flag + "}"},
        {"4,000,000 arrays left open",
         "{\"deep\":" + std::string(4000000, '[') + ",\"writeSecret\":" + s + good_flag + "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_state(c.bytes);
        const Store store = open_ok();
        // The new secret differs from the refused one and is itself a valid secret.
        EXPECT_NE(store.pairing.secret, secret);
        EXPECT_TRUE(orvik::Pairing::from_secret(store.pairing.secret));
        EXPECT_FALSE(store.autostart_initialized);
        const std::string bytes = read_bytes(state());
        // The file is rewritten at once with the new secret and the flag false, so the 120-byte
        // form.
        EXPECT_EQ(bytes, write_saved({store.pairing.secret, false}));
        EXPECT_EQ(bytes.size(), 120U);
        // The rewritten file is readable by its owner only.
        EXPECT_EQ(mode_of(state()), 0600U);
    }
}

TEST_F(StoreTest, FirstStartCreatesTheFolderWithItsParentsAndA120ByteFile) {
    const fs::path data = folder() / "a" / "b" / "orvik";
    // open creates a, b and orvik in one go.
    const auto store = Store::open(data);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_EQ(store->path, data / "state.json");
    EXPECT_FALSE(store->autostart_initialized);
    EXPECT_EQ(store->pairing, *orvik::Pairing::from_secret(store->pairing.secret));
    const std::string bytes = read_bytes(data / "state.json");
    EXPECT_EQ(bytes, write_saved({store->pairing.secret, false}));
    EXPECT_EQ(bytes.size(), 120U);
    // A successful save leaves no scratch file behind.
    EXPECT_FALSE(fs::exists(data / "state.json.tmp"));
}

TEST_F(StoreTest, TheStateFileIsReadableByItsOwnerOnly) {
    // With umask 0 the process mask removes no rights, so the 0600 mode must be set by the store
    // itself.
    const mode_t old_mask = ::umask(0);
    const Store store = open_ok();
    ::umask(old_mask);
    EXPECT_EQ(mode_of(state()), 0600U);
}

TEST_F(StoreTest, MarkingTheFlagWritesThe119ByteFormAndSurvivesARestart) {
    Store store = open_ok();
    // Marking the flag saves at once and returns whether the save succeeded.
    ASSERT_TRUE(store.mark_autostart_initialized());
    EXPECT_TRUE(store.autostart_initialized);
    EXPECT_EQ(read_bytes(state()), write_saved({store.pairing.secret, true}));
    EXPECT_EQ(read_bytes(state()).size(), 119U);

    const Store again = open_ok();
    EXPECT_EQ(again.pairing, store.pairing);
    EXPECT_TRUE(again.autostart_initialized);
}

TEST_F(StoreTest, ALeftoverScratchFileIsIgnoredAndOverwrittenByTheNextSave) {
    put_state(write_saved({secret, false}));
    // A truncated scratch file with another secret and mode 0666 must never be read as the state.
    write_bytes(scratch(), "{\"writeSecret\":\"" + other_secret + "\", and more");
    fs::permissions(scratch(), fs::perms(0666));

    Store store = open_ok();
    EXPECT_EQ(store.pairing.secret, secret);
    // Opening leaves the leftover scratch file in place; only a save replaces it.
    EXPECT_TRUE(fs::exists(scratch()));

    ASSERT_TRUE(store.mark_autostart_initialized());
    // The save writes over the leftover and renames it into place, so none remains and the result
    // is 0600 despite the leftover's 0666.
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_EQ(read_bytes(state()), write_saved({secret, true}));
    EXPECT_EQ(mode_of(state()), 0600U);
}

TEST_F(StoreTest, ResettingTheLinkSavesTheNewSecretAndKeepsTheFlag) {
    put_state(write_saved({secret, true}));
    Store store = open_ok();
    // reset_pairing makes and saves a new secret, keeps the flag as it was, and returns the new
    // pairing.
    const auto fresh = store.reset_pairing();
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_NE(fresh->secret, secret);
    EXPECT_EQ(*fresh, store.pairing);
    EXPECT_EQ(read_bytes(state()), write_saved({fresh->secret, true}));
}

// Ways to make a save fail after a successful open; each leaves the state file as it was.
struct SaveFailure {
    const char* name;
    void (*arrange)(const fs::path& folder);
    const char* failing_file;
};

// First case: the scratch path is a directory, so writing the scratch file fails. Second case: the
// rename cannot replace a directory that is not empty, so the error names state.json.
const SaveFailure save_failures[] = {
    {"the scratch file's place is taken by a folder",
     [](const fs::path& folder) { fs::create_directory(folder / "state.json.tmp"); },
     "state.json.tmp"},
    {"the state file's place is taken by a folder with contents",
     [](const fs::path& folder) {
         fs::remove(folder / "state.json");
         fs::create_directories(folder / "state.json" / "inside");
     },
     "state.json"},
};

TEST_F(StoreTest, AFailedSaveLeavesTheStateFileUntouchedAndKeepsTheFlagInMemory) {
    for (const auto& failure : save_failures) {
        SCOPED_TRACE(failure.name);
        put_state(write_saved({secret, false}));
        Store store = open_ok();
        failure.arrange(folder());
        // In the second case there is no regular file left to compare by bytes.
        const std::string before = fs::is_regular_file(state()) ? read_bytes(state()) : "";

        const auto saved = store.mark_autostart_initialized();
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().path, folder() / failure.failing_file);
        // The error text is the path, a colon and a space, then the system message for the code.
        EXPECT_EQ(saved.error().text(),
                  (folder() / failure.failing_file).string() + ": " + saved.error().code.message());
        // The flag stays set in memory even though the save failed.
        EXPECT_TRUE(store.autostart_initialized);
        if (fs::is_regular_file(state())) {
            EXPECT_EQ(read_bytes(state()), before);
        } else {
            EXPECT_TRUE(fs::exists(state() / "inside"));
        }
        // Both paths are removed so that the next case starts from fresh files.
        fs::remove_all(state());
        fs::remove_all(scratch());
    }
}

TEST_F(StoreTest, AFailedResetKeepsTheNewLinkInMemoryWhileTheFileKeepsTheOldOne) {
    put_state(write_saved({secret, true}));
    Store store = open_ok();
    // A directory at the scratch path makes the save fail with EISDIR.
    fs::create_directory(scratch());

    const auto reset = store.reset_pairing();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().code, std::errc::is_a_directory);
    // The new link stays in memory while the file still holds the old secret, so the restart below
    // brings the old secret back.
    EXPECT_NE(store.pairing.secret, secret);
    EXPECT_EQ(read_bytes(state()), write_saved({secret, true}));

    fs::remove(scratch());
    const Store restarted = open_ok();
    EXPECT_EQ(restarted.pairing.secret, secret);
    EXPECT_TRUE(restarted.autostart_initialized);
}

TEST_F(StoreTest, SavesFailOnceTheFolderIsGone) {
    const fs::path data = folder() / "data";
    auto store = Store::open(data);
    ASSERT_TRUE(store);
    // Removing the folder after the open: a save does not create it again.
    fs::remove_all(data);
    const auto saved = store->mark_autostart_initialized();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(StoreTest, AFolderThatCannotBeCreatedFailsTheOpen) {
    write_bytes(folder() / "plain", "a file");
    // Both the file itself and a path beneath it must fail, and the file must not be replaced.
    for (const fs::path& data : {folder() / "plain", folder() / "plain" / "orvik"}) {
        SCOPED_TRACE(data);
        const auto store = Store::open(data);
        ASSERT_FALSE(store);
        // The error names the data folder that was asked for.
        EXPECT_EQ(store.error().path, data);
        EXPECT_EQ(read_bytes(folder() / "plain"), "a file");
    }
}

TEST_F(StoreTest, AFreshStateThatCannotBeSavedFailsTheOpen) {
    // A directory with contents at state.json lets the fresh save write its scratch file, but the
    // rename over state.json fails.
    fs::create_directories(state() / "inside");
    const auto store = Store::open(folder());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().path, state());
    EXPECT_TRUE(fs::exists(state() / "inside"));
    // The scratch file of the failed rename stays behind.
    EXPECT_EQ(read_bytes(scratch()).size(), 120U);
}

}  // namespace
}  // namespace orvik_desktop
