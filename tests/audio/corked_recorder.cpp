// A call app that has opened its microphone but keeps it paused (its recording stream is corked from the start).
// Usage: corked_recorder SOURCE APPLICATION_NAME. Prints "ready" once the server holds the stream, then waits to be
// killed.
#include <pulse/pulseaudio.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    pa_mainloop* loop = pa_mainloop_new();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, argv[2]);
    pa_context* context = pa_context_new_with_proplist(pa_mainloop_get_api(loop), argv[2], props);
    pa_proplist_free(props);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    pa_stream* stream = pa_stream_new(context, "paused", &spec, nullptr);
    if (!stream || pa_stream_connect_record(stream, argv[1], nullptr, PA_STREAM_START_CORKED) < 0) return 1;
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state) || pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    int result = 0;
    pa_mainloop_run(loop, &result);
    return result;
}
