#pragma once
// The bridge from a GstPromise (webrtcbin's asynchronous answers) to a coroutine: the promise
// owns the state its callbacks see, so a reply that comes after the waiter has gone finds live
// state, and a promise dropped without a reply (a stopped pipeline) still wakes the waiter.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "core/result.hpp"
#include "session/gst_handles.hpp"

namespace veltrun::gst {

// Calls `issue` with a new promise (which webrtcbin keeps while the operation is pending) and
// waits for its outcome on the awaiting coroutine's executor: the reply (may be null when there
// is none), or the error text the reply carries, or an interruption.
boost::asio::awaitable<Result<StructurePtr>> run_promise(std::function<void(GstPromise*)> issue);

}  // namespace veltrun::gst
