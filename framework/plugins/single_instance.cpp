/*
 * Keeps one running copy per user and application identifier. setup finds a private folder, then
 * tries a lock file there; while another copy holds it, hand_over sends this copy's arguments and
 * working directory as a versioned QDataStream message and waits for "ok\n". Once that answer
 * arrives the process ends; if no answer comes before kHandOverLimit, setup fails. The lock holder
 * removes any leftover socket and listens. Each connection from the same user is read in a stream
 * transaction until a whole message has arrived, acknowledged, and passed to the handler through
 * deliver_event. The lock and the server live as long as the plugin.
 */
#include "framework/plugins/single_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDataStream>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace orvik::fw {

namespace {

using namespace std::chrono_literals;

// Written first in every message. The reader acknowledges any complete message but drops one whose
// version differs.
constexpr quint32 kMessageVersion = 1;
// The running copy's whole answer; hand_over compares what it read against these three bytes
// exactly.
constexpr QByteArrayView kAcknowledge = "ok\n";
// How long a later copy keeps trying to reach a copy that holds the lock but does not
// listen yet (it may be starting at this very moment).
constexpr auto kHandOverLimit = 10s;

// A folder only this user can enter, for the lock file and the socket.
Expected<std::filesystem::path, std::string> runtime_dir() {
    // Used only when it is an absolute path to an existing directory; otherwise the per-user
    // folder below is used.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && std::filesystem::path(xdg).is_absolute() &&
        std::filesystem::is_directory(xdg)) {
        return std::filesystem::path(xdg);
    }
    // mkdir's result is ignored because the folder may already exist; the lstat check below
    // decides either way. For example, uid 1000 gives <temp>/orvik-1000.
    auto dir = std::filesystem::temp_directory_path() / ("orvik-" + std::to_string(::getuid()));
    ::mkdir(dir.c_str(), 0700);
    struct stat info {};
    // lstat does not follow a symlink, so a link at this path fails S_ISDIR. The folder must also
    // belong to this user and have no group or other bits: mode 0700 passes, 0755 fails.
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        return unexpected("the folder " + dir.string() +
                          " is not a private folder of this user; set XDG_RUNTIME_DIR");
    }
    return dir;
}

// The message is the version, the argument list and the working directory, in that order;
// read_message reads them back in the same order.
QByteArray encode(const std::vector<std::string>& args, const std::string& cwd) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    QList<QByteArray> list;
    for (const auto& a : args) {
        list.append(QByteArray::fromStdString(a));
    }
    out << kMessageVersion << list << QByteArray::fromStdString(cwd);
    return bytes;
}

std::string current_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    // An unreadable working directory is sent as empty text rather than failing the hand-over.
    return ec ? std::string() : dir.string();
}

// The kernel reports the peer's uid through SO_PEERCRED; a failed getsockopt counts as another
// user.
bool same_user(const QLocalSocket& socket) {
    ucred cred{};
    socklen_t size = sizeof cred;
    auto fd = static_cast<int>(socket.socketDescriptor());
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid();
}

// Sends this copy's arguments to the running copy; true once it acknowledged them.
bool hand_over(const QString& name) {
    QLocalSocket socket;
    socket.connectToServer(name);
    // A false return makes setup sleep and retry, since a copy holding the lock may not be
    // listening yet.
    if (!socket.waitForConnected(500)) {
        return false;
    }
    socket.write(encode(command_line(), current_dir()));
    if (!socket.waitForBytesWritten(2000)) {
        return false;
    }
    QByteArray answer;
    // Keeps reading until at least three bytes have arrived, or until 5 seconds pass with no data.
    // A longer or cut-off answer fails the comparison.
    while (answer.size() < kAcknowledge.size() && socket.waitForReadyRead(5000)) {
        answer += socket.readAll();
    }
    return answer == kAcknowledge;
}

class SingleInstance final : public Plugin {
  public:
    explicit SingleInstance(SecondInstanceHandler handler) : handler_(std::move(handler)) {}

    std::string name() const override { return "single-instance"; }

    Expected<Ok, std::string> setup(AppHandle& app) override {
        auto dir = runtime_dir();
        if (!dir) {
            return unexpected(std::move(dir.error()));
        }
        // The lock and the socket share one base name; for example, identifier "app" gives
        // <dir>/app.lock and <dir>/app.sock.
        const auto base = *dir / app.context().config.identifier;
        lock_ = std::make_unique<QLockFile>(QString::fromStdString(base.string() + ".lock"));
        lock_->setStaleLockTime(0);  // only a dead holder makes the lock stale
        const auto name = QString::fromStdString(base.string() + ".sock");
        const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
        // tryLock(0) returns at once. Each round tries the lock, then a hand-over, so whichever
        // succeeds first decides: the lock if the holder has died, the hand-over once the holder
        // listens.
        while (!lock_->tryLock(0)) {
            if (hand_over(name)) {
                // _exit skips destructors and atexit handlers, so buffered stdio output is flushed
                // by hand first.
                std::fflush(nullptr);
                ::_exit(0);  // the running copy carries on; nothing of this one runs
            }
            // Each round costs at least 100 ms of sleep plus up to 500 ms waiting to connect, so
            // the limit is checked only between rounds.
            if (std::chrono::steady_clock::now() > deadline) {
                return unexpected(
                    std::string("another copy of the program is running but does not answer on " +
                                name.toStdString()));
            }
            std::this_thread::sleep_for(100ms);
        }
        return listen(app, name);
    }

  private:
    Expected<Ok, std::string> listen(const AppHandle& app, const QString& name) {
        // Runs only after the lock is held, so the socket removed cannot belong to a live copy
        // that still holds the lock.
        QLocalServer::removeServer(name);  // a socket left behind by a crashed copy
        server_ = std::make_unique<QLocalServer>();
        // Limits the socket file to this user; same_user checks each peer again.
        server_->setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_->listen(name)) {
            return unexpected("cannot listen on " + name.toStdString() + ": " +
                              server_->errorString().toStdString());
        }
        // The lambda keeps a copy of app, and the server is the context object, so the connection
        // ends with server_.
        QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                         [this, app] { accept_all(app); });
        return Ok{};
    }

    // Drains every pending connection, since one newConnection signal may stand for several.
    void accept_all(const AppHandle& app) {
        while (auto* socket = server_->nextPendingConnection()) {
            if (!same_user(*socket)) {
                // Connections from another user are dropped without an answer, so their hand_over
                // sees no acknowledgement.
                socket->deleteLater();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket,
                             [this, app, socket] { read_message(app, *socket); });
        }
    }

    void read_message(const AppHandle& app, QLocalSocket& socket) {
        // The transaction rolls back a partial read: if bytes are missing, commitTransaction
        // fails, the read position is restored, and the next readyRead starts again from the
        // message's start.
        QDataStream in(&socket);
        in.startTransaction();
        quint32 version = 0;
        QList<QByteArray> list;
        QByteArray cwd;
        in >> version >> list >> cwd;
        if (!in.commitTransaction()) {
            return;  // wait for the rest of the message
        }
        // Acknowledged before the version check, so a sender with another version still gets its
        // answer and exits instead of retrying.
        socket.write(kAcknowledge.data(), kAcknowledge.size());
        socket.flush();
        socket.disconnectFromServer();
        if (version != kMessageVersion) {
            return;
        }
        std::vector<std::string> args;
        args.reserve(static_cast<std::size_t>(list.size()));
        for (const auto& a : list) {
            args.push_back(a.toStdString());
        }
        // The handler runs later through deliver_event, not inside this socket slot. The captures
        // are copies, so the event does not depend on the socket, which deletes itself once it
        // disconnects.
        app.deliver_event([handler = handler_, app, args = std::move(args),
                           cwd = cwd.toStdString()] { handler(app, args, cwd); });
    }

    SecondInstanceHandler handler_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceHandler on_second_instance) {
    return std::make_unique<SingleInstance>(std::move(on_second_instance));
}

}  // namespace orvik::fw
