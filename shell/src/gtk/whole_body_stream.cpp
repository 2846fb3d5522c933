#include "shell/src/gtk/whole_body_stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "shell/include/call_trace.hpp"

namespace velorn::shell {
namespace {

// Reads answered at once before one waits for a turn of the loop: about 1 MiB.
constexpr int k_reads_per_turn = static_cast<int>((gsize{1} << 20) / k_body_piece);

// The result of a read answered at once: GIO's GTask never completes within the call that began it.
struct VelornReadResult {
    GObject parent;
    GObject* source;
    gpointer user_data;
    gssize bytes;
};
struct VelornReadResultClass {
    GObjectClass parent_class;
};

void read_result_iface_init(GAsyncResultIface* iface);

G_DEFINE_TYPE_WITH_CODE(VelornReadResult, velorn_read_result, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, read_result_iface_init))

void read_result_finalize(GObject* object) {
    g_object_unref(reinterpret_cast<VelornReadResult*>(object)->source);
    G_OBJECT_CLASS(velorn_read_result_parent_class)->finalize(object);
}

void velorn_read_result_class_init(VelornReadResultClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = read_result_finalize;
}
void velorn_read_result_init(VelornReadResult*) {}

void read_result_iface_init(GAsyncResultIface* iface) {
    iface->get_user_data = [](GAsyncResult* r) -> gpointer { return reinterpret_cast<VelornReadResult*>(r)->user_data; };
    iface->get_source_object = [](GAsyncResult* r) -> GObject* {
        return G_OBJECT(g_object_ref(reinterpret_cast<VelornReadResult*>(r)->source));
    };
    iface->is_tagged = [](GAsyncResult*, gpointer) -> gboolean { return FALSE; };
}

// A read asked for and not answered yet.
struct AskedRead {
    void* buf;
    gsize count;
    int priority;
    GCancellable* cancellable;
    GAsyncReadyCallback callback;
    gpointer data;
};

struct VelornWholeStream {
    GInputStream parent;
    GPtrArray* pieces;  // of GBytes, read one after another; a piece read to its end is released (null)
    guint piece;        // the piece being read
    gsize offset;       // in that piece
    int this_turn;   // reads answered at once since the last turn of the loop
    bool answering;  // a loop below answers reads; one asked from its callback waits in `next`
    bool asked;
    AskedRead next;
    bool open;      // more pieces may come
    bool read_end;  // a read was given the end of the body
    GCancellable* watched;  // the cancellable of a read that waits for a piece
    gulong watch_id;
    GMainContext* context;  // the one the stream is read on, while a read waits
    void (*gone)(gpointer);  // see whole_body_stream_on_gone
    gpointer gone_data;
    GDestroyNotify gone_destroy;
};
struct VelornWholeStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VelornWholeStream, velorn_whole_stream, G_TYPE_INPUT_STREAM)

// A read fills up to a piece of the engine's size, across the body's own pieces.
gsize take(VelornWholeStream* self, void* buf, gsize count) {
    const gsize want = std::min(count, k_body_piece);
    gsize n = 0;
    while (n < want && self->piece < self->pieces->len) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(
            g_bytes_get_data(static_cast<GBytes*>(g_ptr_array_index(self->pieces, self->piece)), &size));
        const gsize part = std::min(want - n, size - self->offset);
        if (part) std::memcpy(static_cast<char*>(buf) + n, data + self->offset, part);
        n += part;
        self->offset += part;
        if (self->offset == size) {
            g_bytes_unref(static_cast<GBytes*>(g_ptr_array_index(self->pieces, self->piece)));
            g_ptr_array_index(self->pieces, self->piece) = nullptr;
            ++self->piece;
            self->offset = 0;
        }
    }
    if (n == 0 && want > 0 && !self->open && !self->read_end) {
        self->read_end = true;
        call_trace_mark("body.end");
    }
    return n;
}

bool has_data(const VelornWholeStream* self) { return self->piece < self->pieces->len; }

gssize whole_read(GInputStream* s, void* buf, gsize count, GCancellable* cancellable, GError** error) {
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
    auto* self = reinterpret_cast<VelornWholeStream*>(s);
    // Nothing yet is not the end of a body still being written.
    if (self->open && !has_data(self)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "the rest of the body is not written yet");
        return -1;
    }
    return static_cast<gssize>(take(self, buf, count));
}

void call_gone(VelornWholeStream* self) {
    if (self->read_end || !self->gone) return;
    auto* handler = std::exchange(self->gone, nullptr);
    handler(self->gone_data);
}

void unwatch(VelornWholeStream* self) {
    if (!self->watched) return;
    g_cancellable_disconnect(self->watched, self->watch_id);
    g_clear_object(&self->watched);
    self->watch_id = 0;
    g_main_context_unref(std::exchange(self->context, nullptr));
}

void serve(VelornWholeStream* self);

// A waiting read whose cancellable fires is answered (with the cancellation) on the loop's next turn:
// its handler may run inside g_cancellable_cancel, where the watch cannot be taken down.
void watch(VelornWholeStream* self, GCancellable* cancellable) {
    if (!cancellable || self->watched == cancellable) return;
    unwatch(self);
    self->watched = G_CANCELLABLE(g_object_ref(cancellable));
    self->context = g_main_context_ref_thread_default();
    self->watch_id = g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
            GSource* idle = g_idle_source_new();
            g_source_set_priority(idle, G_PRIORITY_HIGH);
            g_source_set_callback(idle, [](gpointer s) -> gboolean {
                serve(static_cast<VelornWholeStream*>(s));
                return G_SOURCE_REMOVE;
            }, g_object_ref(data), g_object_unref);
            g_source_attach(idle, static_cast<VelornWholeStream*>(data)->context);
            g_source_unref(idle);
        }),
        self, nullptr);
}

// A later turn: GTask completes in an idle of the read's priority.
void answer_later(VelornWholeStream* self, const AskedRead& r) {
    self->this_turn = 0;
    GTask* task = g_task_new(self, r.cancellable, r.callback, r.data);
    g_task_set_priority(task, r.priority);
    GError* error = nullptr;
    const gssize n = whole_read(G_INPUT_STREAM(self), r.buf, r.count, r.cancellable, &error);
    if (n < 0) {
        g_task_return_error(task, error);
    } else {
        g_task_return_int(task, n);
    }
    g_object_unref(task);
}

void answer_now(VelornWholeStream* self, const AskedRead& r) {
    auto* result = static_cast<VelornReadResult*>(g_object_new(velorn_read_result_get_type(), nullptr));
    result->source = G_OBJECT(g_object_ref(self));
    result->user_data = r.data;
    result->bytes = static_cast<gssize>(take(self, r.buf, r.count));
    r.callback(G_OBJECT(self), G_ASYNC_RESULT(result), r.data);
    g_object_unref(result);
}

// The engine asks for the next read from the callback of the last: such a read is answered by the
// loop of the first one once that callback has returned, so the stack stays flat. A read that finds
// nothing in a body still being written waits for the next piece, the end, or its cancellation.
void serve(VelornWholeStream* self) {
    if (self->answering) return;
    self->answering = true;
    g_object_ref(self);  // a callback may drop the last other reference
    while (self->asked) {
        const AskedRead r = self->next;
        const bool cancelled = g_cancellable_is_cancelled(r.cancellable);
        if (!cancelled && self->open && !has_data(self)) {
            watch(self, r.cancellable);
            break;
        }
        unwatch(self);
        self->asked = false;
        if (cancelled) call_gone(self);
        if (cancelled || self->this_turn >= k_reads_per_turn) {
            answer_later(self, r);
            break;
        }
        ++self->this_turn;
        answer_now(self, r);
    }
    self->answering = false;
    g_object_unref(self);
}

void whole_read_async(GInputStream* s, void* buf, gsize count, int priority, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
    auto* self = reinterpret_cast<VelornWholeStream*>(s);
    self->next = {buf, count, priority, cancellable, callback, data};
    self->asked = true;
    serve(self);
}

gssize whole_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    if (G_IS_TASK(result)) return g_task_propagate_int(G_TASK(result), error);
    return reinterpret_cast<VelornReadResult*>(result)->bytes;
}

void whole_finalize(GObject* object) {
    auto* self = reinterpret_cast<VelornWholeStream*>(object);
    unwatch(self);
    call_gone(self);
    if (self->gone_destroy) self->gone_destroy(self->gone_data);
    g_ptr_array_unref(self->pieces);
    G_OBJECT_CLASS(velorn_whole_stream_parent_class)->finalize(object);
}

void velorn_whole_stream_class_init(VelornWholeStreamClass* klass) {
    GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
    in->read_fn = whole_read;
    in->read_async = whole_read_async;
    in->read_finish = whole_read_finish;
    G_OBJECT_CLASS(klass)->finalize = whole_finalize;
}

void velorn_whole_stream_init(VelornWholeStream* self) {
    self->pieces = g_ptr_array_new_with_free_func([](gpointer p) {
        if (p) g_bytes_unref(static_cast<GBytes*>(p));
    });
    self->piece = 0;
    self->offset = 0;
    self->this_turn = 0;
    self->answering = false;
    self->asked = false;
    self->next = {};
    self->open = false;
    self->read_end = false;
    self->watched = nullptr;
    self->watch_id = 0;
    self->context = nullptr;
    self->gone = nullptr;
    self->gone_data = nullptr;
    self->gone_destroy = nullptr;
}

}  // namespace

GInputStream* whole_body_stream_new(GBytes* bytes) { return whole_body_stream_new(&bytes, 1); }

GInputStream* whole_body_stream_new(GBytes* const* pieces, gsize count) {
    auto* s = static_cast<VelornWholeStream*>(g_object_new(velorn_whole_stream_get_type(), nullptr));
    for (gsize i = 0; i < count; ++i) g_ptr_array_add(s->pieces, g_bytes_ref(pieces[i]));
    return G_INPUT_STREAM(s);
}

GInputStream* whole_body_stream_new_open() {
    GInputStream* s = whole_body_stream_new(nullptr, 0);
    reinterpret_cast<VelornWholeStream*>(s)->open = true;
    return s;
}

void whole_body_stream_add(GInputStream* stream, GBytes* piece) {
    auto* self = reinterpret_cast<VelornWholeStream*>(stream);
    if (!self->open) return;
    g_ptr_array_add(self->pieces, g_bytes_ref(piece));
    self->this_turn = 0;  // a piece comes on a turn of its own
    serve(self);
}

void whole_body_stream_end(GInputStream* stream) {
    auto* self = reinterpret_cast<VelornWholeStream*>(stream);
    self->open = false;
    serve(self);
}

void whole_body_stream_on_gone(GInputStream* stream, void (*handler)(gpointer), gpointer data,
                               GDestroyNotify destroy) {
    auto* self = reinterpret_cast<VelornWholeStream*>(stream);
    self->gone = handler;
    self->gone_data = data;
    self->gone_destroy = destroy;
}

}  // namespace velorn::shell
