/*
 * Runs the dispatcher's two background threads and the request bookkeeping they share. RpcRequest
 * writes the envelope keys into the payload, records the request in pending_ and deadlineIndex_
 * under pendingLock_, and lowers earliestDeadline_ and signals the clock when its deadline is
 * sooner, then sends the frame. The receive thread reads frames, and HandleMessage passes each
 * parsed object either to HandleReply, which takes the matching pending entry and runs its
 * callback, or to HandleRequest, which runs a registered handler and sends the reply. The expiry
 * thread waits on the clock until the earliest deadline, and ExpireDue gives each overdue entry a
 * timeout reply. Stop closes the connection, clears running_ and joins every thread except the one
 * it runs on.
 */
#include "pm/ipc/dispatcher.h"

#include <exception>
#include <vector>

#include "pm/ip/socket.h"
#include "pm/ipc/connection.h"
#include "pm/ipc/framing.h"
#include "pm/runtime/clock.h"
#include "pm/runtime/json.h"
#include "pm/runtime/log.h"
#include "pm/runtime/perf.h"
#include "pm/runtime/thread_name.h"

namespace pm {
namespace {

using Json = nlohmann::json;

// Log lines quote at most this much of a bad message.
constexpr int kQuoteBytes = 200;

// now + timeoutMs in nanoseconds, saturating instead of overflowing; a
// negative timeout counts as 0.
std::int64_t DeadlineAfter(std::int64_t now, std::int64_t timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  std::int64_t nanos = 0;
  std::int64_t deadline = 0;
  // Example: now 5'000'000'000 and timeoutMs 250 give 5'250'000'000. An overflow, or a sum at or
  // past kNoDeadline, yields kNoDeadline - 1, so a pending request never carries the value that
  // means no deadline at all.
  if (__builtin_mul_overflow(timeoutMs, std::int64_t{1'000'000}, &nanos) ||
      __builtin_add_overflow(now, nanos, &deadline) || deadline >= RpcDispatcher::kNoDeadline) {
    return RpcDispatcher::kNoDeadline - 1;
  }
  return deadline;
}

// A scalar envelope value may be echoed back; structured ones are not (a
// deeply nested value would cost deep recursion to copy and print).
bool IsScalar(const Json* value) { return value != nullptr && !value->is_structured(); }

// Returns a pointer into `object`, valid only while `object` lives unchanged; a missing key, or an
// object that is not a JSON object, gives null.
const Json* Field(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Runs a request's callback with its reply or timeout; what it throws is
// logged, never passed on to the receiving or expiry thread.
void RunCallback(std::uint64_t id, const RpcCallback& callback, const Json& reply) {
  try {
    callback(reply);
  } catch (const std::exception& e) {
    Log(LogType::Normal, "", "RpcDispatcher: callback of request %llu threw: %s\n",
        static_cast<unsigned long long>(id), e.what());
  } catch (...) {
    Log(LogType::Normal, "", "RpcDispatcher: callback of request %llu threw\n",
        static_cast<unsigned long long>(id));
  }
}

}  // namespace

// clock_ is declared before epoch_, so it is already set when epoch_ reads it; earliestDeadline_
// is stored relative to this epoch.
RpcDispatcher::RpcDispatcher(std::shared_ptr<ipc::Connection> connection, std::shared_ptr<Clock> clock)
    : connection_(std::move(connection)),
      clock_(clock ? std::move(clock) : MakeSteadyClock()),
      epoch_(clock_->NowNs()) {}

RpcDispatcher::~RpcDispatcher() {
  Stop();
  // The handles are moved out under threadLock_ and joined after it is released, because the
  // receive thread takes threadLock_ in FinishReceiving and would block on a join made while
  // holding it.
  std::thread expiry;
  std::thread receive;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    expiry = std::move(expiryThread_);
    receive = std::move(receiveThread_);
  }
  // Destroying the dispatcher on one of its own threads is a caller error;
  // std::thread then ends the process rather than leaving a thread behind.
  if (expiry.joinable() && expiry.get_id() != std::this_thread::get_id()) expiry.join();
  if (receive.joinable() && receive.get_id() != std::this_thread::get_id()) receive.join();
}

void RpcDispatcher::Start(std::function<void()> onEnded) {
  bool endNow = false;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    // A second Start returns here without running its onEnded.
    if (started_) return;
    started_ = true;
    bool run = false;
    {
      // Checked under the running lock, where Stop clears running_, so that
      // a concurrent Stop either sees the threads or keeps them from starting.
      std::lock_guard<std::mutex> running(runningLock_);
      run = !stopRequested_.load();
      running_.store(run);
    }
    // The expiry thread runs even without a connection, so requests still time out.
    if (run) expiryThread_ = std::thread([this] { ExpiryLoop(); });
    if (run && connection_) {
      onEnded_ = std::move(onEnded);
      receiveThread_ = std::thread([this] { ReceiveLoop(); });
    } else {
      // On this path onEnded was not moved into onEnded_, so the parameter is still intact and
      // runs below, outside the lock.
      endNow = true;
    }
  }
  if (endNow) {
    ended_.store(true);
    if (onEnded) onEnded();
  }
}

void RpcDispatcher::RegisterHandler(std::string name, RpcHandler handler) {
  std::lock_guard<std::mutex> guard(handlerLock_);
  handlers_[std::move(name)] = std::move(handler);
}

bool RpcDispatcher::RpcRequest(std::string command, Json& payload, std::int64_t timeoutMs,
                               RpcCallback callback) {
  static PerformanceLog requestLog("RpcRequest", 20000);
  static PerformanceLog lockLog("RequsetLock", 200000);
  PerformanceScope requestScope(requestLog);

  // A null payload becomes an object when the first envelope key is assigned.
  if (!payload.is_object() && !payload.is_null()) {
    Log(LogType::Normal, "", "RpcDispatcher::RpcRequest: payload of '%s' is not an object\n",
        command.c_str());
    return false;
  }
  const std::uint64_t id = nextRequestId_.fetch_add(1);
  // Registering before sending means a reply that arrives at once still finds its request pending.
  payload["pm::unique_id"] = id;
  payload["pm::command"] = command;
  payload["pm::request"] = true;
  // The pending entry and the send share one string, and ExpireDue later reads the command back
  // from it.
  auto text = std::make_shared<const std::string>(pmjson::Dump(payload));

  PerformanceScope lockScope(lockLog);
  bool earlier = false;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    const std::int64_t deadline = DeadlineAfter(clock_->NowNs(), timeoutMs);
    // If the id already exists (after the counter wraps), its old index entry is removed so
    // deadlineIndex_ keeps exactly one pair per pending request.
    auto [it, inserted] = pending_.try_emplace(id);
    if (!inserted) deadlineIndex_.erase({it->second.deadline, id});
    it->second.text = text;
    it->second.deadline = deadline;
    it->second.callback = std::move(callback);
    deadlineIndex_.insert({deadline, id});
    // Compared in relative form: with epoch_ 1'000 and deadline 6'000, 5'000 replaces a stored
    // earliest of 9'000 and wakes the expiry thread.
    if (deadline - epoch_ < earliestDeadline_.load()) {
      earliestDeadline_.store(deadline - epoch_);
      wakeFlag_.store(true);
      earlier = true;
    }
  }
  if (earlier) {
    // A signal is kept until the expiry thread waits, so it cannot fall
    // between that thread's look at the earliest deadline and its wait.
    wakeSignals_.fetch_add(1);
    // Signalled after pendingLock_ is released, since no lock is held while the clock runs.
    clock_->Signal();
  }
  lockScope.Stop();

  if (observer_) observer_(true, *text);
  // Without a connection this returns false, but the entry stays pending until its deadline.
  const bool sent = connection_ && ipc::Connection::SendMessage(connection_, *text);
  requestScope.Stop();
  return sent;
}

void RpcDispatcher::Stop() {
  // exchange makes a second or concurrent caller return at once, even while the first is still
  // stopping.
  if (stopRequested_.exchange(true)) return;
  clock_->Sleep(kStopGraceNs);
  const std::thread::id self = std::this_thread::get_id();

  // Closing the connection makes the blocking read in ReceiveLoop fail, which ends that loop.
  if (connection_) connection_->Close();
  {
    std::lock_guard<std::mutex> running(runningLock_);
    running_.store(false);
  }
  // Wakes the expiry thread out of WaitUntil so it sees running_ false.
  clock_->Signal();
  std::thread expiry;
  std::thread receive;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    // The handle of the thread Stop runs on stays in place, because joining itself would deadlock.
    if (expiryThread_.get_id() != self) expiry = std::move(expiryThread_);
    if (receiveThread_.get_id() != self) receive = std::move(receiveThread_);
  }
  if (expiry.joinable()) expiry.join();
  if (receive.joinable()) receive.join();
}

std::size_t RpcDispatcher::PendingCount() const {
  std::lock_guard<std::mutex> guard(pendingLock_);
  return pending_.size();
}

std::int64_t RpcDispatcher::EarliestDeadlineNs() const {
  const std::int64_t relative = earliestDeadline_.load();
  // kNoDeadline passes through unchanged; any other value is turned back into absolute time.
  return relative == kNoDeadline ? kNoDeadline : epoch_ + relative;
}

void RpcDispatcher::ExpiryLoop() {
  SetThreadName("pm::Rpc Expiry");
  while (running_.load()) {
    // Cleared before the earliest deadline is read, so a lower deadline recorded after this point
    // sets the flag again.
    wakeFlag_.store(false);
    const std::int64_t now = clock_->NowNs();
    const std::int64_t earliest = EarliestDeadlineNs();
    if (earliest <= now) {
      // After expiring, the loop recomputes at once rather than waiting, since new requests may be
      // due.
      ExpireDue(now);
      continue;
    }
    clock_->WaitUntil(earliest);
  }
  ClearThreadName();
}

// Entries are collected under pendingLock_ and their callbacks run after it is released, so a
// callback may call RpcRequest without deadlock.
void RpcDispatcher::ExpireDue(std::int64_t now) {
  std::vector<std::pair<std::uint64_t, PendingRequest>> expired;
  {
    std::lock_guard<std::mutex> guard(pendingLock_);
    while (!deadlineIndex_.empty() && deadlineIndex_.begin()->first <= now) {
      const std::uint64_t id = deadlineIndex_.begin()->second;
      deadlineIndex_.erase(deadlineIndex_.begin());
      auto it = pending_.find(id);
      // An index pair with no pending request is just discarded.
      if (it == pending_.end()) continue;
      expired.emplace_back(id, std::move(it->second));
      pending_.erase(it);
    }
    // Recomputed from the index, which also corrects a value left too early after HandleReply
    // removed the earliest request.
    earliestDeadline_.store(deadlineIndex_.empty() ? kNoDeadline
                                                   : deadlineIndex_.begin()->first - epoch_);
  }
  for (auto& [id, request] : expired) {
    if (!request.callback) continue;
    Json reply = Json::object();
    reply["pm::unique_id"] = id;
    // Parsed without exceptions; unparsable text is discarded, fails is_object, and gives a reply
    // without "pm::command", e.g. {"pm::unique_id":7,"pm::response":true,"pm::error":"timeout"}.
    const Json sent = Json::parse(*request.text, nullptr, false);
    if (sent.is_object()) {
      if (const Json* command = Field(sent, "pm::command"); IsScalar(command)) {
        reply["pm::command"] = *command;
      }
    }
    reply["pm::response"] = true;
    reply["pm::error"] = "timeout";
    RunCallback(id, request.callback, reply);
  }
}

void RpcDispatcher::ReceiveLoop() {
  SetThreadName("pm::Rpc Receive");
  ipc::FrameReader reader;
  std::string text;
  for (;;) {
    const std::size_t wanted = reader.Wanted();
    // Blocks with no timeout; the loop ends only when a read fails (Stop, peer close or error) or
    // a frame is oversize.
    if (!connection_->ReadFromSocket(reader.WritePointer(), wanted, ip::kNoTimeout)) {
      // A break between frames is a normal end; only a partial frame outside Stop is logged.
      if (reader.MidFrame() && !stopRequested_.load()) {
        Log(LogType::Normal, "", "RpcDispatcher: connection ended inside a frame\n");
      }
      break;
    }
    reader.Commit(wanted);
    if (reader.Oversize()) {
      Log(LogType::Normal, "",
          "RpcDispatcher: frame of %u bytes exceeds %u, closing the connection\n",
          static_cast<unsigned>(reader.OversizeLength()),
          static_cast<unsigned>(ipc::kMaxFrameBytes));
      break;
    }
    while (reader.Next(&text)) HandleMessage(text);
  }
  // Reached on every way out of the loop, so onEnded runs once the receiving side is done.
  FinishReceiving();
  ClearThreadName();
}

void RpcDispatcher::FinishReceiving() {
  // Also closes the connection after an oversize frame, where nothing else has closed it.
  connection_->Close();
  std::function<void()> onEnded;
  {
    std::lock_guard<std::mutex> guard(threadLock_);
    onEnded = std::move(onEnded_);
    onEnded_ = nullptr;
  }
  // Set before onEnded runs, so Ended() is already true inside it.
  ended_.store(true);
  if (onEnded) onEnded();
}

void RpcDispatcher::HandleMessage(const std::string& text) {
  if (observer_) observer_(false, text);
  // A message nested too deep is refused before any value is built: copying
  // or printing it would recurse once per level, past the end of the stack.
  bool tooDeep = false;
  // The nesting depth is reported separately, so an over-deep message is refused before it is
  // copied or printed.
  const Json message = pmjson::ParseUntrusted(text, &tooDeep);
  if (tooDeep) {
    Log(LogType::Normal, "", "RpcDispatcher: message nests deeper than %zu levels, skipped: '%.*s'\n",
        pmjson::kMaxNestingDepth, kQuoteBytes, text.c_str());
    return;
  }
  if (message.is_discarded()) {
    Log(LogType::Normal, "", "RpcDispatcher: message is not JSON, skipped: '%.*s'\n", kQuoteBytes,
        text.c_str());
    return;
  }
  if (!message.is_object()) {
    Log(LogType::Normal, "", "RpcDispatcher: message is not a JSON object, skipped: '%.*s'\n",
        kQuoteBytes, text.c_str());
    return;
  }
  const Json* response = Field(message, "pm::response");
  // Only a boolean true marks a reply; "pm::response": 1 or false is handled as a request.
  if (response != nullptr && response->is_boolean() && response->get<bool>()) {
    HandleReply(message);
  } else {
    HandleRequest(message);
  }
}

void RpcDispatcher::HandleReply(const Json& message) {
  const Json* idField = Field(message, "pm::unique_id");
  // Accepts an unsigned or non-negative signed integer: 7 passes, while -3, 7.5 and "7" are
  // refused.
  if (idField == nullptr || !(idField->is_number_unsigned() ||
                              (idField->is_number_integer() && idField->get<std::int64_t>() >= 0))) {
    Log(LogType::Normal, "", "RpcDispatcher: reply without a request id, skipped\n");
    return;
  }
  const std::uint64_t id = idField->get<std::uint64_t>();
  RpcCallback callback;
  bool found = false;
  {
    // The entry and its index pair are removed together under the lock, so the reply and ExpireDue
    // cannot both take the request and its callback runs at most once.
    std::lock_guard<std::mutex> guard(pendingLock_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      found = true;
      callback = std::move(it->second.callback);
      deadlineIndex_.erase({it->second.deadline, id});
      pending_.erase(it);
    }
  }
  if (!found) {
    Log(LogType::Normal, "", "RpcDispatcher: reply to unknown request %llu, skipped\n",
        static_cast<unsigned long long>(id));
    return;
  }
  if (callback) RunCallback(id, callback, message);
}

void RpcDispatcher::HandleRequest(const Json& message) {
  const Json* commandField = Field(message, "pm::command");
  // A missing or non-string command is looked up under the empty name.
  const std::string command =
      commandField != nullptr && commandField->is_string() ? commandField->get<std::string>() : "";
  RpcHandler handler;
  {
    std::lock_guard<std::mutex> guard(handlerLock_);
    auto it = handlers_.find(command);
    // The handler is copied, so it runs outside the lock and a concurrent RegisterHandler does not
    // affect this call.
    if (it != handlers_.end()) handler = it->second;
  }

  Json response = Json::object();
  if (!handler) {
    Log(LogType::Normal, "", "RpcDispatcher: unknown command '%.*s'\n", kQuoteBytes,
        command.c_str());
    response["pm::error"] = "unknown command";
  } else {
    try {
      handler(message, response);
      // The handler may have replaced the response with a non-object, on which the envelope keys
      // below could not be set.
      if (!response.is_object()) {
        Log(LogType::Normal, "", "RpcDispatcher: handler '%s' left a response that is not an object\n",
            command.c_str());
        response = Json::object();
        response["pm::error"] = "response is not an object";
      }
    } catch (const std::exception& e) {
      Log(LogType::Normal, "", "RpcDispatcher: handler '%s' threw: %s\n", command.c_str(), e.what());
      response = Json::object();
      response["pm::error"] = e.what();
    } catch (...) {
      Log(LogType::Normal, "", "RpcDispatcher: handler '%s' threw\n", command.c_str());
      response = Json::object();
      response["pm::error"] = "unknown exception";
    }
  }

  const Json* idField = Field(message, "pm::unique_id");
  // The envelope keys are written after the handler runs, so they override any the handler set;
  // structured values are not echoed back.
  if (IsScalar(idField)) response["pm::unique_id"] = *idField;
  if (IsScalar(commandField)) response["pm::command"] = *commandField;
  response["pm::response"] = true;
  std::string text = pmjson::Dump(response);
  // An oversize reply becomes a short error reply with the same envelope, so the requester still
  // gets an answer.
  if (text.size() > ipc::kMaxFrameBytes) {
    Log(LogType::Normal, "", "RpcDispatcher: reply to '%s' is %zu bytes, too long to send\n",
        command.c_str(), text.size());
    Json error = Json::object();
    if (IsScalar(idField)) error["pm::unique_id"] = *idField;
    if (IsScalar(commandField)) error["pm::command"] = *commandField;
    error["pm::response"] = true;
    error["pm::error"] = "reply too long";
    text = pmjson::Dump(error);
  }
  if (observer_) observer_(true, text);
  ipc::Connection::SendMessage(connection_, text);
}

}  // namespace pm
