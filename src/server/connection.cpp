// The body of a connection thread: read a request, decide its reply, send replies in batches.
//
// Flush rule. After each request the writer is flushed only when the reader's unread bytes hold
// neither a complete request nor a malformed one. So replies to requests that arrived together leave
// in one send (as far as the 8192-byte writer holds them), and the writer is always empty before the
// loop blocks in a receive: no reply waits for the client's next bytes.
//
// Order of decisions for a request: QUIT, AUTH, the authentication gate, unknown name, argument
// count, then the command's routine. QUIT and AUTH need no authentication; every other name, known
// or not, is refused with NOAUTH until the connection has authenticated.
//
// Descriptors. The thread owns the accepted socket (all sends) and a close-on-exec duplicate of it
// (all receives). The server's stop may shut the socket down from another thread at any time
// through a duplicate of its own; the loop then meets the end of the stream or a failed send and
// closes. The thread's own descriptors are closed only here.
#include <new>

#include "server/commands.hpp"
#include "server/connection.hpp"
#include "server/net.hpp"
#include "server/socket_io.hpp"

namespace tolvex::server {

namespace {

// A reply buffer larger than this is not kept for the next GET.
constexpr size_t kMaxScratchKept = 64 * 1024;

class Session {
public:
    explicit Session(const ConnContext& ctx)
        : ctx_(ctx), env_{ctx, *ctx.store, {}}, authenticated_(!ctx.password.has_value()) {}

    // The reply to a request of at least one element; sets `quit` for QUIT.
    Reply decide(Args& args, bool& quit) {
        const std::string_view name = args[0];
        const Command* cmd = nullptr;
        if (name.size() <= kMaxCommandName) {
            char upper[kMaxCommandName];
            for (size_t i = 0; i < name.size(); ++i) {
                const char c = name[i];
                upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
            }
            cmd = find_command(std::string_view(upper, name.size()));
        }
        if (cmd != nullptr && cmd->kind == Command::Kind::Quit) {
            quit = true;
            return Reply::simple("OK");
        }
        if (cmd != nullptr && cmd->kind == Command::Kind::Auth) return auth(args);
        if (!authenticated_) return Reply::error("NOAUTH Authentication required.");
        if (cmd == nullptr) return unknown_command_reply(name);
        if (args.size() < cmd->min_args || args.size() > cmd->max_args) return wrong_arity_reply(name);
        return cmd->run(env_, args);
    }

    // Takes back a sent bulk reply's buffer, so that the next GET copies into it. Large reply buffers,
    // a bulk's or an array element's, give their pages back instead (drop_buffer).
    void reclaim(Reply& reply) {
        if (auto* b = std::get_if<Reply::Bulk>(&reply.value)) {
            if (b->bytes.capacity() <= kMaxScratchKept) {
                env_.scratch = std::move(b->bytes);
            } else {
                drop_buffer(b->bytes);
            }
        } else if (auto* a = std::get_if<Reply::Array>(&reply.value)) {
            for (Reply& item : a->items) {
                if (auto* ib = std::get_if<Reply::Bulk>(&item.value)) drop_buffer(ib->bytes);
            }
        }
    }

private:
    Reply auth(const Args& args) {
        if (args.size() != 2) return wrong_arity_reply(args[0]);
        if (!ctx_.password) return Reply::error("ERR AUTH <password> called without any password configured");
        if (password_matches(*ctx_.password, args[1])) {
            authenticated_ = true;
            return Reply::simple("OK");
        }
        // A failed attempt also ends an earlier success.
        authenticated_ = false;
        return Reply::error("WRONGPASS invalid password");
    }

    const ConnContext& ctx_;
    CommandEnv env_;
    bool authenticated_;
};

// The close path's first two steps, run on every way out of the loop (an exception included):
// flush what is buffered, then shut the socket down, so that the client sees the end even while
// another descriptor of the socket (the server's registry keeps one) stays open.
class CloseGuard {
public:
    CloseGuard(ConnWriter& writer, int socket) : writer_(writer), socket_(socket) {}
    ~CloseGuard() {
        try {
            (void)writer_.flush();
        } catch (const InvariantViolation&) {
            // Already printed; the socket is shut down all the same.
        }
        shutdown_socket(socket_);
    }
    CloseGuard(const CloseGuard&) = delete;
    CloseGuard& operator=(const CloseGuard&) = delete;

private:
    ConnWriter& writer_;
    int socket_;
};

void serve(const ConnContext& ctx, os::Fd stream) {
    (void)set_nodelay(stream.get());
    auto read_fd = duplicate_socket(stream.get());
    if (!read_fd) {
        // Nothing is sent. The registry keeps a duplicate of the socket, so closing ours alone would
        // leave the client waiting on a connection that nobody serves: shut it down first.
        shutdown_socket(stream.get());
        return;  // the socket closes, then the context is released
    }

    // Declaration order is the close order in reverse: flush and shutdown, the writer's last flush
    // attempt, the socket, the reader, the read descriptor; the caller releases the context last.
    SocketSource source(std::move(*read_fd));
    ConnReader reader(source);
    SocketSink sink(std::move(stream));
    ConnWriter writer(sink);
    CloseGuard close_path(writer, sink.fd());
    Session session(ctx);
    ParsedRequest req;

    for (;;) {
        if (!reader.has_unread()) {
            // The wait for the next request: no time limit, and an interruption closes.
            auto n = reader.receive_once();
            if (!n || *n == 0) return;
        }
        read_request(reader, req);
        if (req.kind == ParsedRequest::Kind::Closed) return;
        if (req.kind == ParsedRequest::Kind::Protocol) {
            std::string text = "ERR Protocol error: ";
            text += protocol_error_text(req.reason);
            (void)write_reply(writer, Reply::error(std::move(text)));
            return;  // the close path's flush sends it
        }
        if (!req.args.empty()) {
            bool quit = false;
            Reply reply = session.decide(req.args, quit);
            const bool sent = write_reply(writer, reply).has_value();
            session.reclaim(reply);
            if (!sent || quit) return;
        }
        if (peek_request(reader.unread()) == PeekResult::Incomplete) {
            if (!writer.flush()) return;
        }
    }
}

}  // namespace

void serve_connection(ConnJob job) noexcept {
    // This thread's heap keeps what is freed into it after the thread has gone: the store's large
    // buffers freed here (a value set over, deleted or evicted) give their pages back, as the
    // connection's own do (drop_buffer).
    t_release_large_frees = true;
    std::shared_ptr<const ConnContext> ctx = std::move(job.ctx);
    try {
        serve(*ctx, std::move(job.stream));
    } catch (const InvariantViolation&) {
        // Already printed; it ends this connection only.
    } catch (const std::bad_alloc&) {
        // A buffer sized by what the client sent could not be had. Such allocations fail before the
        // store changes anything, so only this connection ends; the server and the store go on.
    }
}

}  // namespace tolvex::server
