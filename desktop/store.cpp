#include "desktop/store.hpp"

#include "desktop/json_depth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace orvik_desktop {
namespace {

using boost::system::error_code;

constexpr std::string_view state_file_name = "state.json";
constexpr std::string_view scratch_file_name = "state.json.tmp";
constexpr std::string_view secret_key = "writeSecret";
constexpr std::string_view flag_key = "autostartInitialized";
// Values that open inside a member's value may nest without limit; they are checked
// and set aside before the parser, which limits nesting, sees the text.
constexpr std::size_t parsed_depth = 2;

// Reads one JSON text with Boost.JSON's SAX parser and keeps the two known members of
// a top-level object (seeing duplicates), or the first two elements of a top-level
// array. Values under other keys are only checked for being valid JSON.
class SavedHandler {
  public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    std::optional<Saved> result() const {
        if ((top_ != Top::Object && top_ != Top::Array) || !secret_) {
            return std::nullopt;
        }
        return Saved{*secret_, flag_.value_or(false)};
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_array_begin(error_code& ec) { return open(Top::Array, ec); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code& ec) { return open(Top::Object, ec); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_string_part(boost::json::string_view s, std::size_t, error_code&) {
        append_at_top(s);
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, error_code& ec) {
        append_at_top(s);
        std::string value = std::move(text_);
        text_.clear();
        if (!is_member_value()) {
            return true;
        }
        return take(Slot::Secret, ec, [&] { secret_ = std::move(value); });
    }
    bool on_key_part(boost::json::string_view s, std::size_t, error_code&) {
        append_at_top(s);
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, error_code& ec) {
        append_at_top(s);
        if (depth_ != 1) {
            return true;
        }
        const std::string key = std::move(text_);
        text_.clear();
        return choose_member(key, ec);
    }
    bool on_number_part(boost::json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, boost::json::string_view, error_code& ec) { return other(ec); }
    bool on_uint64(std::uint64_t, boost::json::string_view, error_code& ec) { return other(ec); }
    bool on_double(double, boost::json::string_view, error_code& ec) { return other(ec); }
    bool on_bool(bool value, error_code& ec) {
        if (!is_member_value()) {
            return true;
        }
        return take(Slot::Flag, ec, [&] { flag_ = value; });
    }
    bool on_null(error_code& ec) { return other(ec); }
    bool on_comment_part(boost::json::string_view, error_code& ec) { return refuse(ec); }
    bool on_comment(boost::json::string_view, error_code& ec) { return refuse(ec); }

  private:
    enum class Top { None, Object, Array, Scalar };
    // What a value directly inside the top-level object or array is for; None for an
    // array element beyond the second.
    enum class Slot { None, Secret, Flag, Skip };

    static bool refuse(error_code& ec) {
        ec = boost::json::error::syntax;
        return false;
    }

    // True for a value directly inside the top-level object or array; notes a
    // top-level scalar.
    bool is_member_value() {
        if (depth_ == 0) {
            top_ = Top::Scalar;
        }
        return depth_ == 1;
    }

    // Accepts the value that just started when its slot is `wanted` (then runs `keep`)
    // or one to skip; refuses it otherwise.
    template <class Keep>
    bool take(Slot wanted, error_code& ec, Keep&& keep) {
        const Slot slot = next_slot();
        if (slot == Slot::Skip) {
            return true;
        }
        if (slot != wanted) {
            return refuse(ec);
        }
        keep();
        return true;
    }

    bool open(Top kind, error_code& ec) {
        if (depth_ == 0) {
            top_ = kind;
        } else if (depth_ == 1 && next_slot() != Slot::Skip) {
            return refuse(ec);
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    // A null or a number.
    bool other(error_code& ec) {
        if (!is_member_value()) {
            return true;
        }
        return next_slot() == Slot::Skip ? true : refuse(ec);
    }

    void append_at_top(boost::json::string_view s) {
        if (depth_ <= 1) {
            text_.append(s.data(), s.size());
        }
    }

    bool choose_member(std::string_view key, error_code& ec) {
        bool* seen = nullptr;
        if (key == secret_key) {
            member_ = Slot::Secret;
            seen = &secret_seen_;
        } else if (key == flag_key) {
            member_ = Slot::Flag;
            seen = &flag_seen_;
        } else {
            member_ = Slot::Skip;
            return true;
        }
        if (*seen) {
            return refuse(ec);
        }
        *seen = true;
        return true;
    }

    // The slot of the value that just started; in an array, counts the element.
    Slot next_slot() {
        if (top_ == Top::Object) {
            return member_;
        }
        switch (elements_++) {
            case 0:
                return Slot::Secret;
            case 1:
                return Slot::Flag;
            default:
                return Slot::None;
        }
    }

    Top top_ = Top::None;
    std::size_t depth_ = 0;
    std::string text_;
    Slot member_ = Slot::Skip;
    std::size_t elements_ = 0;
    bool secret_seen_ = false;
    bool flag_seen_ = false;
    std::optional<std::string> secret_;
    std::optional<bool> flag_;
};

FileError os_error(int err, const std::filesystem::path& path) {
    return FileError{std::error_code(err, std::system_category()), path};
}

// Closes a descriptor when it goes out of scope, unless released.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now and gives close's error number (0 on success).
    int close_now() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

// The whole file's bytes; absent when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
    const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    std::string bytes;
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Writes all of `bytes`, going on after short writes; 0 or the error number.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Creates or truncates the file, readable and writable by its owner only (it holds the
// phone-link secret), and writes the bytes.
orvik::Expected<orvik::Ok, FileError> write_private_file(const std::filesystem::path& path,
                                                         std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        return orvik::unexpected(os_error(errno, path));
    }
    // A file left from before may have a wider mode.
    if (::fchmod(fd.get(), 0600) != 0) {
        return orvik::unexpected(os_error(errno, path));
    }
    if (const int err = write_all(fd.get(), bytes); err != 0) {
        return orvik::unexpected(os_error(err, path));
    }
    if (const int err = fd.close_now(); err != 0) {
        return orvik::unexpected(os_error(err, path));
    }
    return orvik::Ok{};
}

}  // namespace

std::string FileError::text() const {
    return path.string() + ": " + code.message();
}

std::optional<Saved> read_saved(std::string_view bytes) {
    const auto shallow = without_deep_values(bytes, parsed_depth);
    if (!shallow) {
        return std::nullopt;
    }
    boost::json::basic_parser<SavedHandler> parser(boost::json::parse_options{});
    error_code ec;
    const std::size_t used = parser.write_some(false, shallow->data(), shallow->size(), ec);
    if (ec || used != shallow->size() || !parser.done()) {
        return std::nullopt;
    }
    return parser.handler().result();
}

std::string write_saved(const Saved& saved) {
    std::string out;
    out.reserve(120);
    out += "{\n  \"";
    out += secret_key;
    out += "\": \"";
    out += saved.write_secret;
    out += "\",\n  \"";
    out += flag_key;
    out += "\": ";
    out += saved.autostart_initialized ? "true" : "false";
    out += "\n}";
    return out;
}

orvik::Expected<Store, FileError> Store::open(const std::filesystem::path& data_folder) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    if (ec) {
        return orvik::unexpected(FileError{ec, data_folder});
    }
    const auto path = data_folder / state_file_name;
    if (const auto bytes = read_file(path)) {
        if (const auto saved = read_saved(*bytes)) {
            if (auto pairing = orvik::Pairing::from_secret(saved->write_secret)) {
                return Store{path, std::move(*pairing), saved->autostart_initialized};
            }
        }
    }
    Store fresh{path, orvik::Pairing::generate(), false};
    if (auto saved = fresh.save(); !saved) {
        return orvik::unexpected(std::move(saved.error()));
    }
    return fresh;
}

orvik::Expected<orvik::Ok, FileError> Store::save() const {
    const std::string bytes = write_saved(Saved{pairing.secret, autostart_initialized});
    const auto scratch = path.parent_path() / scratch_file_name;
    if (auto written = write_private_file(scratch, bytes); !written) {
        return written;
    }
    if (std::rename(scratch.c_str(), path.c_str()) != 0) {
        return orvik::unexpected(os_error(errno, path));
    }
    return orvik::Ok{};
}

orvik::Expected<orvik::Pairing, FileError> Store::reset_pairing() {
    pairing = orvik::Pairing::generate();
    if (auto saved = save(); !saved) {
        return orvik::unexpected(std::move(saved.error()));
    }
    return pairing;
}

orvik::Expected<orvik::Ok, FileError> Store::mark_autostart_initialized() {
    autostart_initialized = true;
    return save();
}

}  // namespace orvik_desktop
