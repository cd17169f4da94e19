#pragma once
// libpulse, loaded when the device backend is set up rather than by the
// program loader: a program that never opens a sound device (-version, a
// start-up that has not reached the audio set-up yet) pays nothing for the
// library and its dependencies. The backend calls libpulse only through
// the table below; the headers give the types and inline helpers.

#include <pulse/pulseaudio.h>

#include <string>

#include "base/error.h"

namespace audio {

// Every libpulse function the backend calls, by its own name.
#define PHONE_PULSE_FUNCTIONS(X)    \
  X(pa_mainloop_new)                \
  X(pa_mainloop_free)               \
  X(pa_mainloop_get_api)            \
  X(pa_mainloop_set_poll_func)      \
  X(pa_mainloop_run)                \
  X(pa_mainloop_quit)               \
  X(pa_context_new)                 \
  X(pa_context_unref)               \
  X(pa_context_connect)             \
  X(pa_context_disconnect)          \
  X(pa_context_get_state)           \
  X(pa_context_errno)               \
  X(pa_context_set_state_callback)  \
  X(pa_context_get_source_info_list) \
  X(pa_context_get_sink_info_list)  \
  X(pa_operation_get_state)         \
  X(pa_operation_unref)             \
  X(pa_strerror)                    \
  X(pa_stream_new)                  \
  X(pa_stream_unref)                \
  X(pa_stream_connect_playback)     \
  X(pa_stream_connect_record)       \
  X(pa_stream_disconnect)           \
  X(pa_stream_get_state)            \
  X(pa_stream_set_state_callback)   \
  X(pa_stream_set_read_callback)    \
  X(pa_stream_set_write_callback)   \
  X(pa_stream_set_underflow_callback) \
  X(pa_stream_peek)                 \
  X(pa_stream_drop)                 \
  X(pa_stream_write)                \
  X(pa_stream_writable_size)        \
  X(pa_stream_begin_write)          \
  X(pa_stream_get_sample_spec)      \
  X(pa_stream_get_buffer_attr)      \
  X(pa_stream_get_timing_info)      \
  X(pa_sample_format_to_string)     \
  X(pa_sample_spec_valid)

struct pulseApi {
#define PHONE_PULSE_MEMBER(f) decltype(&::f) f = nullptr;
  PHONE_PULSE_FUNCTIONS(PHONE_PULSE_MEMBER)
#undef PHONE_PULSE_MEMBER
};

// The shared object the backend loads by default.
inline constexpr const char* kPulseLibrary = "libpulse.so.0";

// Loads `library` (once it has succeeded the table stays for the life of
// the process) and resolves every function. Fails with "加载 <library>
// 失败: <cause>" when the library cannot be loaded, or names the first
// function it lacks.
base::Result<const pulseApi*> loadPulse(const std::string& library = kPulseLibrary);

}  // namespace audio
