// OS calls: libpipewire-0.3 through the loaded table (a thread loop of our
// own, context, core, stream; dequeue/queue of buffers; set_active), SPA pods
// built and parsed by the header-only SPA helpers; clock_gettime.
//
// Each stream has a thread of its own (PipeWire's thread loop), which
// dispatches its events for as long as it lives, between captures too: a
// PipeWire client that stays connected without dispatching its events stalls
// the links the server makes for other clients, so another process's screen
// cast would never get its format (measured: PipeWire 0.3.65 with
// WirePlumber). The caller's thread waits on the loop's lock and condition;
// frames are handed over on the loop's thread while the caller waits.
// A forked child has the parent's structures but not the thread: it leaves
// them alone (abandon()).
//
// Why the stream stays active between grabs: mutter (43 and 48, read in
// their sources) connects a monitors-changed handler each time it enables a
// stream's source and never disconnects it on disabling; a monitor change
// while the source is disabled then attaches paint watches to it that
// nothing removes, and once the source is freed the next repaint uses freed
// memory (mutter 48.7 dies of it, measured). An enabled source removes every
// watch it has when it is disabled or freed. So the source stays enabled,
// and mutter records into the stream whenever the screen changes, as for
// any screen cast; frames nobody waits for go straight back.
//
// Freshness: mutter stamps each buffer's header with the monotonic time at
// which it started recording it, before painting into it. A grab takes only
// a frame stamped after it began: whatever was on screen before the call is
// in it. To have one on a still screen, a grab pauses and resumes the stream,
// which makes mutter enable the source again and repaint.
#include "platform/gnome/frame_stream.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/gnome/frame_check.hpp"
#include "platform/gnome/pipewire_library.hpp"

namespace melvora::platform::gnome {

// A picture comes 17-63 ms after activation on an idle machine.
constexpr std::chrono::milliseconds reactivate_after{500};

std::uint64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

struct frame_stream::impl {
    const pipewire_library* pw = nullptr;
    pw_thread_loop* thread = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_stream* stream = nullptr;
    spa_hook core_listener{};
    spa_hook stream_listener{};
    pw_core_events core_events{};
    pw_stream_events stream_events{};

    bool failed = false;
    int width = 0;
    int height = 0;
    bool format_known = false;
    // Set while a grab waits for its frame.
    const std::function<void(const frame_view&)>* sink = nullptr;
    bool delivered = false;
    bool refused = false;  // a frame whose sizes do not hold its picture
    // The earliest recording time (ns, CLOCK_MONOTONIC) a frame may carry to
    // serve the grab that waits.
    std::uint64_t fresh_from = 0;
    bool activated = false;
    std::chrono::steady_clock::time_point kick_at{};

    ~impl() {
        // The thread ends first: nothing runs on the objects below while
        // they go.
        if (thread != nullptr) {
            pw->pw_thread_loop_stop(thread);
        }
        if (stream != nullptr) {
            pw->pw_stream_destroy(stream);
        }
        if (core != nullptr) {
            pw->pw_core_disconnect(core);
        }
        if (context != nullptr) {
            pw->pw_context_destroy(context);
        }
        if (thread != nullptr) {
            pw->pw_thread_loop_destroy(thread);
        }
    }

    static void on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
        // The connection itself is gone (mutter's node went away, or
        // PipeWire restarted): a new stream is needed.
        if (id == PW_ID_CORE || res == -EPIPE) {
            static_cast<impl*>(data)->fail();
        }
    }

    static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
            static_cast<impl*>(data)->fail();
        }
    }

    static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
        auto* self = static_cast<impl*>(data);
        if (id != SPA_PARAM_Format || param == nullptr) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        self->width = static_cast<int>(info.size.width);
        self->height = static_cast<int>(info.size.height);
        self->format_known = info.format == SPA_VIDEO_FORMAT_BGRx || info.format == SPA_VIDEO_FORMAT_BGRA;
        // Frames in memory we can map (no DMA buffers), each with the header
        // that carries its time; three (mutter offers 16, each the size of
        // the whole picture): one being read, one being recorded, one spare.
        std::uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[2];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(3, 2, 3), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
        self->pw->pw_stream_update_params(self->stream, params, 2);
    }

    // Hands `b` to the waiting grab's sink when it holds a picture recorded
    // once the grab began (or refuses it, when its sizes do not hold its
    // picture).
    void deliver(pw_buffer* b) {
        const spa_buffer* buffer = b->buffer;
        if (buffer == nullptr || buffer->n_datas == 0) {
            return;
        }
        // mutter stamps every buffer (43, 48 and 51); one without a stamp
        // came after the grab asked, which is all that can be known of it.
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (header != nullptr && (header->pts < 0 || static_cast<std::uint64_t>(header->pts) < fresh_from)) {
            return;
        }
        const spa_data& d = buffer->datas[0];
        const spa_chunk* chunk = d.chunk;
        // An empty chunk carries no picture (a cursor-only update); a
        // corrupted one an incomplete picture: the next may.
        if (d.data == nullptr || chunk == nullptr || chunk->size == 0 ||
            (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
            return;
        }
        const frame_layout layout{d.maxsize, chunk->offset, chunk->size, chunk->stride, width, height};
        if (!frame_fits(layout)) {
            refused = true;
            return;
        }
        (*sink)(frame_view{static_cast<const std::uint8_t*>(d.data) + chunk->offset,
                           static_cast<std::size_t>(chunk->stride), width, height});
        delivered = true;
    }

    static void on_process(void* data) {
        auto* self = static_cast<impl*>(data);
        while (pw_buffer* b = self->pw->pw_stream_dequeue_buffer(self->stream)) {
            const bool waiting = self->sink != nullptr && !self->delivered && !self->refused;
            if (waiting && self->format_known) {
                self->deliver(b);
            }
            // Straight back: mutter records only into buffers it has back.
            self->pw->pw_stream_queue_buffer(self->stream, b);
        }
        if (self->delivered || self->refused) {
            self->pw->pw_thread_loop_signal(self->thread, false);
        }
    }

    void fail() {
        failed = true;
        pw->pw_thread_loop_signal(thread, false);
    }

    // mutter disables the stream's source when it pauses and enables it
    // again, repainting, when it resumes.
    void ask_for_frame() {
        if (activated) {
            pw->pw_stream_set_active(stream, false);
        }
        pw->pw_stream_set_active(stream, true);
        activated = true;
    }
};

frame_stream::frame_stream(std::unique_ptr<impl> p) : p_(std::move(p)) {}

frame_stream::~frame_stream() = default;

std::unique_ptr<frame_stream> frame_stream::connect(const pipewire_library& pw, std::uint32_t node) {
    auto p = std::make_unique<impl>();
    p->pw = &pw;
    p->thread = pw.pw_thread_loop_new("melvora-frames", nullptr);
    if (p->thread == nullptr) {
        return nullptr;
    }
    // Everything is made before the thread starts, so without its lock.
    p->context = pw.pw_context_new(pw.pw_thread_loop_get_loop(p->thread), nullptr, 0);
    if (p->context == nullptr) {
        return nullptr;
    }
    p->core = pw.pw_context_connect(p->context, nullptr, 0);
    if (p->core == nullptr) {
        return nullptr;
    }
    p->core_events.version = PW_VERSION_CORE_EVENTS;
    p->core_events.error = &impl::on_core_error;
    pw_core_add_listener(p->core, &p->core_listener, &p->core_events, p.get());

    pw_properties* props = pw.pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    p->stream = pw.pw_stream_new(p->core, "melvora_core", props);
    if (p->stream == nullptr) {
        return nullptr;
    }
    p->stream_events.version = PW_VERSION_STREAM_EVENTS;
    p->stream_events.state_changed = &impl::on_state_changed;
    p->stream_events.param_changed = &impl::on_param_changed;
    p->stream_events.process = &impl::on_process;
    pw.pw_stream_add_listener(p->stream, &p->stream_listener, &p->stream_events, p.get());

    // B, G, R, X or A, any size, at the rate mutter chooses.
    std::uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle size_default{1280, 720}, size_min{1, 1}, size_max{16384, 16384};
    spa_fraction rate{0, 1}, max_rate_default{60, 1}, max_rate_min{0, 1}, max_rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&max_rate_default, &max_rate_min, &max_rate_max)));
    // Inactive until the first grab: mutter records nothing before one asks.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                    PW_STREAM_FLAG_INACTIVE);
    if (pw.pw_stream_connect(p->stream, PW_DIRECTION_INPUT, node, flags, params, 1) < 0) {
        return nullptr;
    }
    if (pw.pw_thread_loop_start(p->thread) < 0) {
        return nullptr;
    }
    return std::unique_ptr<frame_stream>(new frame_stream(std::move(p)));
}

bool frame_stream::broken() const {
    const impl& s = *p_;
    s.pw->pw_thread_loop_lock(s.thread);
    const bool failed = s.failed;
    s.pw->pw_thread_loop_unlock(s.thread);
    return failed;
}

void frame_stream::abandon() {
    // The parent's thread is not in this process, and its lock may be held
    // by it forever: nothing of it is touched, its memory is left.
    static_cast<void>(p_.release());
}

void frame_stream::begin(const std::function<void(const frame_view&)>& sink) {
    impl& s = *p_;
    // Rounded up to the next microsecond, the unit of mutter's clock: a
    // frame stamped with the microsecond the grab began in may have started
    // before it.
    s.fresh_from = (monotonic_ns() / 1000 + 1) * 1000;
    s.pw->pw_thread_loop_lock(s.thread);
    s.sink = &sink;
    s.delivered = false;
    s.refused = false;
    s.ask_for_frame();
    s.kick_at = std::chrono::steady_clock::now() + reactivate_after;
    s.pw->pw_thread_loop_unlock(s.thread);
}

bool frame_stream::wait(std::chrono::steady_clock::time_point deadline) {
    impl& s = *p_;
    s.pw->pw_thread_loop_lock(s.thread);
    while (!s.failed && !s.delivered && !s.refused) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        if (now >= s.kick_at) {
            // A picture that does not come soon (mutter had no buffer ready
            // when it rendered, and a still screen gives it no reason to
            // render again) is asked for again.
            s.ask_for_frame();
            s.kick_at = now + reactivate_after;
        }
        const auto until = std::min(deadline, s.kick_at);
        timespec abstime{};
        const auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
        s.pw->pw_thread_loop_get_time(s.thread, &abstime, std::max<std::int64_t>(wait_ns, 1));
        s.pw->pw_thread_loop_timed_wait_full(s.thread, &abstime);
    }
    const bool over = s.failed || s.delivered || s.refused;
    s.pw->pw_thread_loop_unlock(s.thread);
    return over;
}

bool frame_stream::finish(std::chrono::steady_clock::time_point deadline) {
    wait(deadline);
    impl& s = *p_;
    s.pw->pw_thread_loop_lock(s.thread);
    s.sink = nullptr;
    const bool delivered = s.delivered;
    s.pw->pw_thread_loop_unlock(s.thread);
    return delivered;
}

}  // namespace melvora::platform::gnome
