#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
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

namespace detail
{

struct DeleteLaterDeleter {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// A stream fed from source while it has a listener: each listening makes a
// fresh forwarder with makeForward() and hands it every value of source with
// the result's core (forward(value, core)); errors and the end pass through.
// The source is listened to on the thread that made the stream, and a new
// listener gets the latest value at once.
template <typename T, typename U, typename MakeForward> Stream<U> relayStream(Stream<T> source, MakeForward makeForward)
{
    using Forward = std::invoke_result_t<MakeForward &>;
    // The state belongs to the result's callbacks. It holds the result only
    // while someone listens, so a listener keeps the stream alive although
    // the Stream value it listened to is gone.
    struct State {
        State(Stream<T> s, MakeForward m) : source(std::move(s)), makeForward(std::move(m)) {}
        Stream<T> source;
        MakeForward makeForward;
        std::optional<Forward> forward;
        // The state can go while the source's last delivery to this context
        // is still running (the end of the source releases the result), so
        // the context goes later, never from inside its own delivery.
        std::unique_ptr<QObject, DeleteLaterDeleter> context{new QObject};
        Subscription upstream;
        std::weak_ptr<StreamCore<U>> core;
        std::shared_ptr<StreamCore<U>> keepAlive;
    };
    auto state = std::make_shared<State>(std::move(source), std::move(makeForward));
    auto core = std::make_shared<StreamCore<U>>();
    core->replayLast = true;
    state->core = core;
    core->onListen = [state] {
        State *s = state.get();
        s->keepAlive = s->core.lock();
        s->forward.emplace(s->makeForward());
        s->upstream = s->source.listen(s->context.get(), StreamListener<T>{
                                                             [s](const T &value) {
                                                                 if (auto c = s->core.lock())
                                                                     (*s->forward)(value, *c);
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

} // namespace detail

// A stream of fn(value) for every value of source; errors and the end pass
// through. The source is listened to while the result has a listener, on
// the thread that called mapStream, and a new listener gets the latest
// mapped value at once.
template <typename T, typename F, typename U = std::invoke_result_t<F &, const T &>>
Stream<U> mapStream(Stream<T> source, F fn)
{
    return detail::relayStream<T, U>(std::move(source), [fn = std::move(fn)] {
        return [fn](const T &value, detail::StreamCore<U> &out) { out.add(fn(value)); };
    });
}

// The values of source without those that same(last, value) finds equal to
// the last value passed on; the first value always passes. Errors and the
// end pass through. Listened to like mapStream's result; each new listening
// starts without a last value.
template <typename T, typename Same> Stream<T> distinctStream(Stream<T> source, Same same)
{
    return detail::relayStream<T, T>(std::move(source), [same = std::move(same)] {
        return [same, last = std::optional<T>()](const T &value, detail::StreamCore<T> &out) mutable {
            if (last && same(*last, value))
                return;
            last = value;
            out.add(value);
        };
    });
}

} // namespace nuvra_chat
