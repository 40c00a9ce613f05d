#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <type_traits>

namespace nuvra_chat
{

// The first value of a stream, taken on the calling thread; the listening
// ends with it. The stream's first error is rethrown, and a stream that ends
// without a value fails with a StateError.
template <typename T> QCoro::Task<T> firstValueOf(Stream<T> stream)
{
    Completion<T> done;
    QObject context;
    Subscription subscription = stream.listen(
        &context, StreamListener<T>{
                      [done](const T &value) { done.complete(value); },
                      [done](std::exception_ptr error) { done.fail(error); },
                      [done] { done.fail(std::make_exception_ptr(StateError(QStringLiteral("No element")))); },
                  });
    T value = co_await done.wait();
    co_return value;
}

// A stream of fn(value) for every value of source; errors and the end pass
// through. The source is listened to while the result has a listener, on
// the thread that called mapStream, and a new listener gets the latest
// mapped value at once.
template <typename T, typename F, typename U = std::invoke_result_t<F &, const T &>>
Stream<U> mapStream(Stream<T> source, F fn)
{
    // The state belongs to the result's callbacks. It holds the result only
    // while someone listens, so a listener keeps the stream alive although
    // the Stream value it listened to is gone.
    struct State {
        State(Stream<T> s, F f) : source(std::move(s)), fn(std::move(f)) {}
        Stream<T> source;
        F fn;
        QObject context;
        Subscription upstream;
        std::weak_ptr<detail::StreamCore<U>> core;
        std::shared_ptr<detail::StreamCore<U>> keepAlive;
    };
    auto state = std::make_shared<State>(std::move(source), std::move(fn));
    auto core = std::make_shared<detail::StreamCore<U>>();
    core->replayLast = true;
    state->core = core;
    core->onListen = [state] {
        State *s = state.get();
        s->keepAlive = s->core.lock();
        s->upstream = s->source.listen(&s->context, StreamListener<T>{
                                                        [s](const T &value) {
                                                            if (auto c = s->core.lock())
                                                                c->add(s->fn(value));
                                                        },
                                                        [s](std::exception_ptr error) {
                                                            if (auto c = s->core.lock())
                                                                c->addError(error);
                                                        },
                                                        [s] {
                                                            if (auto c = s->core.lock())
                                                                c->close();
                                                        },
                                                    });
    };
    // Whoever ends the last listening holds the result meanwhile, so it
    // outlives this call.
    core->onCancel = [state] {
        state->upstream.cancel();
        state->keepAlive.reset();
    };
    return Stream<U>(core);
}

} // namespace nuvra_chat
