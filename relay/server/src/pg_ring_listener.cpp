/*
 * Receives PostgreSQL notifications on a connection of its own and hands each parsed one to the
 * ring callback. open() connects and listens before returning, so a first failure reaches the
 * caller. After that the work runs on one strand, where watch() re-arms itself and a lost
 * connection leads to timed retries. Pending handlers share ownership of State, so it can outlive
 * the PgRingListener.
 */
#include "yol/relay/server/pg_ring_listener.hpp"

#include <libpq-fe.h>
#include <sodium.h>
#include <unistd.h>

#include <utility>

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "yol/base/encoding.hpp"

namespace yol::relay::server {

namespace {

constexpr std::chrono::seconds kReconnectPause{1};

}  // namespace

struct PgRingListener::State : std::enable_shared_from_this<PgRingListener::State> {
    State(asio::io_context& io, std::string uri_, Ring ring_)
        : strand(asio::make_strand(io)), socket(strand), pause(strand), uri(std::move(uri_)), ring(std::move(ring_)) {
        unsigned char raw[8];
        randombytes_buf(raw, sizeof raw);
        // The name is 16 random hex digits after the prefix. It is chosen once per State, so a
        // reconnect listens on the same channel.
        channel = "yol_ring_" + yol::hex_encode(std::span<const std::uint8_t>(raw, sizeof raw));
    }
    ~State() {
        if (conn) PQfinish(conn);
    }

    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor socket;  // a duplicate of libpq's, so closing it leaves libpq's alone
    asio::steady_timer pause;
    std::string uri;
    std::string channel;
    Ring ring;
    PGconn* conn = nullptr;
    bool stopped = false;

    // Connects (again) and listens; the error is libpq's reason.
    std::string connect() {
        // PQconnectdb returns an object even when connecting fails, so each retry must free the
        // previous one.
        if (conn) PQfinish(conn);
        conn = PQconnectdb(uri.c_str());
        if (PQstatus(conn) != CONNECTION_OK) return PQerrorMessage(conn);
        // By default libpq prints notices to stderr; this drops them.
        PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
        // The channel is our own [a-z0-9_] name, not outside input.
        PGresult* r = PQexec(conn, ("LISTEN " + channel).c_str());
        const bool listening = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!listening) return PQerrorMessage(conn);
        std::error_code ignored;
        // The old descriptor belongs to the previous connection, and assign() refuses one that is
        // still open.
        socket.close(ignored);
        const int fd = ::dup(PQsocket(conn));
        if (fd < 0) return "dup failed";
        socket.assign(fd, ignored);
        return {};
    }

    void watch() {
        socket.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](std::error_code ec) {
            // Closing the socket in stop() also completes this wait with an error. Testing the
            // flag first keeps that from starting a reconnect.
            if (self->stopped) return;
            if (ec || !PQconsumeInput(self->conn)) return self->reconnect_later();
            // One read can bring several notifications, and the socket does not turn readable
            // again for those libpq already holds, so all are drained. A payload that does not
            // parse is skipped.
            while (PGnotify* note = PQnotifies(self->conn)) {
                if (auto parsed = parse_ring_payload(note->extra)) self->ring(*parsed);
                PQfreemem(note);
            }
            self->watch();
        });
    }

    // A lost connection: rings meanwhile are lost (the devices' slow poll still finds the mail).
    void reconnect_later() {
        pause.expires_after(kReconnectPause);
        pause.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->stopped) return;
            if (self->connect().empty())
                self->watch();
            else
                self->reconnect_later();
        });
    }
};

yol::Result<std::unique_ptr<PgRingListener>, std::string> PgRingListener::open(asio::io_context& io,
                                                                              const std::string& uri, Ring ring) {
    auto state = std::make_shared<State>(io, uri, std::move(ring));
    if (auto failed = state->connect(); !failed.empty()) {
        while (!failed.empty() && (failed.back() == '\n' || failed.back() == ' ')) failed.pop_back();
        return yol::unexpected("postgresql: cannot listen for rings: " + failed);
    }
    // Posted because open() runs on the caller's thread, while the socket belongs to the strand.
    asio::post(state->strand, [state] { state->watch(); });
    return std::unique_ptr<PgRingListener>(new PgRingListener(state));
}

PgRingListener::PgRingListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

PgRingListener::~PgRingListener() { stop(); }

const std::string& PgRingListener::channel() const { return state_->channel; }

// Returns before the listening has ended, so a ring may still arrive shortly after. The posted
// handler holds the state alive, and calling again, as the destructor does, is harmless.
void PgRingListener::stop() {
    asio::post(state_->strand, [s = state_] {
        s->stopped = true;
        std::error_code ignored;
        s->socket.close(ignored);
        s->pause.cancel();
    });
}

}  // namespace yol::relay::server
