/*
 * Runs a ZeroMQ message queue. Start binds an in-process PAIR kill socket and a PUB publisher,
 * launches a receive thread that connects its own SUB socket to the glue endpoint and a kill peer,
 * and waits on a promise until that thread reports success or its connect error. The receive
 * thread polls both sockets, hands each message it receives to the message handler under
 * handlerMutex_, and ends on the kill text or a terminated context. Enqueue publishes under
 * publisherMutex_. Stop sends the kill text, joins the thread, then closes the publisher, the kill
 * socket and the context, in that order.
 */
#include "proxy/zero_messaging_queue.h"

#include <cerrno>
#include <chrono>

#include "proxy/logger.h"

namespace corvkest::proxy {
namespace {

constexpr char kKillEndpoint[] = "inproc://com.corvalen.tavora.proxy.kill_socket";
constexpr char kKillText[] = "kill";
// How long closing the publisher may wait for messages still on their way out.
constexpr int kCloseLingerMillis = 1000;
// Pause after a failed receive, so that a lasting failure does not spin a core.
constexpr std::chrono::milliseconds kReceiveErrorPause{100};

// Rethrows a bind failure as MessageQueueException carrying the ZeroMQ error number, so callers of
// Start catch one exception type for bind errors.
void Bind(zmq::socket_t& socket, const std::string& endpoint) {
  try {
    socket.bind(endpoint);
  } catch (const zmq::error_t& e) {
    throw MessageQueueException(e.num(), e.what());
  }
}

}  // namespace

std::string MessageQueueEndpoint::ToString() const {
  if (address.empty()) return {};
  std::string text = protocol + "://" + address + ":" + std::to_string(port);
  if (!suffix.empty()) text += "/" + suffix;
  return text;
}

// Stop can throw when the kill message cannot be queued. That exception is logged here so that it
// never leaves the destructor.
ZeroMessagingQueue::~ZeroMessagingQueue() {
  try {
    Stop();
  } catch (const std::exception& e) {
    Log().error("[ZeroMessagingQueue::~ZeroMessagingQueue] Unable to stop the queue: {0}",
                e.what());
  }
  // Destroying a std::thread that is still joinable calls std::terminate, so a thread that Stop
  // did not join is joined here.
  if (receiveThread_.joinable()) receiveThread_.join();
}

int ZeroMessagingQueue::Start(const MessageQueueEndpoint& bindEndpoint,
                              const MessageQueueEndpoint& glueEndpoint) {
  // The lock is held for the whole start, so Enqueue and Stop never see half-made sockets or a
  // started_ flag ahead of the thread.
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (started_) return kMessageQueueAlreadyStarted;
  try {
    context_ = std::make_unique<zmq::context_t>(1);
    const std::string bindText = bindEndpoint.ToString();
    const std::string glueText = glueEndpoint.ToString();
    // The kill socket is bound before the receive thread exists, so the thread's connect to the
    // inproc endpoint always finds a bound peer.
    killSocket_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pair);
    Bind(*killSocket_, kKillEndpoint);
    publisher_ = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pub);
    Bind(*publisher_, bindText);

    // The receive thread fulfils ready once its sockets are connected. result.get() blocks until
    // then and rethrows that thread's setup exception here.
    std::promise<int> ready;
    std::future<int> result = ready.get_future();
    receiveThread_ = std::thread(&ZeroMessagingQueue::DoStart, this, glueText, std::move(ready));
    try {
      result.get();
    } catch (const zmq::error_t& e) {
      receiveThread_.join();  // it has closed its own sockets and ended
      throw MessageQueueException(e.num(), e.what());
    }
  } catch (...) {
    CloseSockets();
    throw;
  }
  Log().trace("[ZeroMessagingQueue::Start] Queue server successfully started.");
  // started_ is set only after the receive thread has reported ready, so Enqueue refuses until
  // both sides exist.
  started_ = true;
  return kMessageQueueOk;
}

void ZeroMessagingQueue::DoStart(std::string glueEndpoint, std::promise<int> ready) {
  // The subscriber and the kill peer live only in this function on the receive thread, so no other
  // thread ever touches them.
  std::unique_ptr<zmq::socket_t> subscriber;
  std::unique_ptr<zmq::socket_t> kill;
  try {
    subscriber = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::sub);
    // An empty subscription prefix subscribes to every message on the glue endpoint.
    subscriber->set(zmq::sockopt::subscribe, "");
    subscriber->connect(glueEndpoint);
    kill = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pair);
    kill->connect(kKillEndpoint);
  } catch (...) {
    // Both sockets are closed before failure is reported. Start then joins this thread and closes
    // the context, and closing a context waits for all of its sockets to close.
    subscriber.reset();
    kill.reset();
    ready.set_exception(std::current_exception());
    return;
  }
  ready.set_value(0);

  for (;;) {
    try {
      zmq::pollitem_t items[] = {{kill->handle(), 0, ZMQ_POLLIN, 0},
                                 {subscriber->handle(), 0, ZMQ_POLLIN, 0}};
      // A timeout of -1 waits without limit. Only a kill order, a subscribed message or an error
      // wakes the loop.
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) {
        zmq::message_t order;
        // Any other text arriving on the kill socket is ignored, and the loop goes on.
        if (kill->recv(order, zmq::recv_flags::none) && order.to_string_view() == kKillText) {
          return;
        }
      }
      if (items[1].revents & ZMQ_POLLIN) {
        zmq::message_t message;
        std::string data;
        // When recv returns no message, data stays empty and the handler is still called with it.
        if (subscriber->recv(message, zmq::recv_flags::none)) data = message.to_string();
        // The handler runs with handlerMutex_ held. The setters and ClearHandlers wait for it to
        // finish, and a handler that calls them would lock a non-recursive mutex twice.
        std::lock_guard<std::mutex> lock(handlerMutex_);
        if (messageHandler_) messageHandler_(data);
      }
    } catch (const zmq::error_t& e) {
      // ETERM means the context is being closed, so the thread ends instead of retrying.
      if (e.num() == ETERM) {
        Log().warn("[ZeroMessagingQueue::DoStart] Context has been destroyed. Terminating thread.");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        if (errorHandler_) errorHandler_(MessageQueueException(e.num(), e.what()));
      }
      std::this_thread::sleep_for(kReceiveErrorPause);
    } catch (const std::exception& e) {
      Log().error("[ZeroMessagingQueue::DoStart] Message handler failed: {0}", e.what());
    }
  }
}

int ZeroMessagingQueue::Enqueue(const std::string& data) {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (!started_) return kMessageQueueNotStarted;
  try {
    // A PUB socket never blocks: at its high-water mark the message is dropped.
    publisher_->send(zmq::buffer(data), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    // ETERM while the context is closing only warns. Either way the data is dropped.
    if (e.num() == ETERM) {
      Log().warn("[ZeroMessagingQueue::Enqueue] Unable to add data to the queue.");
    } else {
      Log().error(
          "[ZeroMessagingQueue::Enqueue] Unable to send data. Error code = {0}, message = {1}. "
          "Discarding.",
          e.num(), e.what());
    }
  }
  // Failures have already been logged, so the caller gets Ok whether or not the data went out.
  return kMessageQueueOk;
}

int ZeroMessagingQueue::Stop() {
  std::lock_guard<std::mutex> lock(publisherMutex_);
  if (!started_) return kMessageQueueNotStarted;
  try {
    // With dontwait, a kill message that cannot be queued at once makes Stop throw instead of
    // blocking while it holds publisherMutex_. In that case the thread keeps running and started_
    // stays true.
    if (!killSocket_->send(zmq::buffer(kKillText, sizeof kKillText - 1),
                           zmq::send_flags::dontwait)) {
      throw MessageQueueException(EAGAIN,
                                  "ZMQ resource not available. Unable to send kill signal.");
    }
  } catch (const zmq::error_t& e) {
    throw MessageQueueException(e.num(), e.what());
  }
  // The thread is joined before the context closes, so its sockets are gone when closing the
  // context waits for them.
  if (receiveThread_.joinable()) receiveThread_.join();
  CloseSockets();
  started_ = false;
  return kMessageQueueOk;
}

void ZeroMessagingQueue::CloseSockets() {
  // The publisher goes first with a linger, then the kill socket, and the context last, because
  // closing the context waits for every socket made on it.
  if (publisher_) {
    publisher_->set(zmq::sockopt::linger, kCloseLingerMillis);
    publisher_->close();
    publisher_.reset();
  }
  if (killSocket_) {
    killSocket_->close();
    killSocket_.reset();
  }
  if (context_) {
    context_->close();
    context_.reset();
  }
}

void ZeroMessagingQueue::SetMessageHandler(MessageHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  messageHandler_ = std::move(handler);
}

void ZeroMessagingQueue::SetErrorHandler(ErrorHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  errorHandler_ = std::move(handler);
}

// After this, received messages are still read but go to no one, and errors are no longer
// reported.
void ZeroMessagingQueue::ClearHandlers() {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  messageHandler_ = nullptr;
  errorHandler_ = nullptr;
}

}  // namespace corvkest::proxy
