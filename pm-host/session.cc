/*
 * Session drives one task connection through a shared RpcDispatcher. The constructor routes each
 * notification command to the listener, and Request turns the dispatcher's reply callback into a
 * blocking wait. StartSource installs the source's queue handlers before its request goes out.
 * OnStartQueue then builds a QueueReader on the announced port and files it in queues_; a reader
 * it replaces moves to retired_. StopSource and Stop take readers out under lock_ but stop them
 * only after releasing it.
 */
#include "pm-host/session.h"

#include <chrono>
#include <future>
#include <iterator>

#include "pm/protocol/words.h"
#include "pm/runtime/json.h"
#include "pm/runtime/log.h"

namespace pmhost {

using nlohmann::json;
using namespace pm::protocol;

const std::vector<std::string>& Session::NotificationCommands() {
  // Built once, on first call, from the protocol's fixed list; later calls return the same vector.
  static const std::vector<std::string> commands(std::begin(notification::kAll), std::end(notification::kAll));
  return commands;
}

Session::Session(std::shared_ptr<pm::ipc::Connection> connection, NotificationListener listener, FrameSink* sink,
                 std::shared_ptr<Trace> trace)
    : dispatcher_(std::make_shared<pm::RpcDispatcher>(std::move(connection))),
      listener_(std::move(listener)),
      sink_(sink),
      trace_(std::move(trace)) {
  if (trace_) {
    // The lambda holds its own shared_ptr to the trace, so the trace outlives any observer call
    // the dispatcher makes.
    dispatcher_->SetObserver([trace = trace_](bool outgoing, const std::string& text) { trace->Message(outgoing, text); });
  }
  for (const std::string& command : NotificationCommands()) {
    // The handler captures `this` and leaves the response empty; the destructor's Stop keeps it
    // from running on a destroyed Session.
    dispatcher_->RegisterHandler(command, [this, command](const json& request, json&) {
      if (listener_) listener_(command, request);
    });
  }
}

Session::~Session() { Stop(); }

void Session::Start(std::function<void()> onEnded) { dispatcher_->Start(std::move(onEnded)); }

void Session::Stop() {
  dispatcher_->Stop();
  // queues_ is copied rather than cleared, and retired_ is emptied by the swap; the readers are
  // then stopped with lock_ released.
  std::map<std::string, std::shared_ptr<QueueReader>> queues;
  std::vector<std::shared_ptr<QueueReader>> retired;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queues = queues_;
    retired.swap(retired_);
  }
  for (auto& [id, queue] : queues) queue->Stop();
  for (auto& queue : retired) queue->Stop();
}

std::optional<json> Session::Request(const std::string& command, json payload, std::int64_t timeoutMs) {
  // The promise lives in a shared_ptr owned by the callback too, so a reply that comes after
  // Request gave up still has a promise to fill.
  auto reply = std::make_shared<std::promise<json>>();
  std::future<json> future = reply->get_future();
  if (!dispatcher_->RpcRequest(command, payload, timeoutMs, [reply](const json& message) {
        reply->set_value(message);
      })) {
    return std::nullopt;
  }
  // The dispatcher runs the callback once: with the reply, or with a timeout
  // error at the deadline; the extra second covers the expiry thread's delay.
  // A connection that ends (the task stops itself after the last
  // stop_source, sometimes before its reply leaves) ends the wait as well.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs + 1000);
  // Polls every 20 ms so a connection that ends stops the wait; with the default 5000 ms timeout
  // the wait gives up after 6000 ms.
  while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (dispatcher_->Ended() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  json message = future.get();
  // Only the dispatcher's timeout error becomes nullopt; any other error reply is returned to the
  // caller as it came.
  if (message.is_object() && message.value("pm::error", "") == "timeout") return std::nullopt;
  return message;
}

bool Session::Notify(const std::string& command, json payload, std::int64_t timeoutMs) {
  // No callback is given, so any reply is not waited for.
  return dispatcher_->RpcRequest(command, payload, timeoutMs);
}

std::optional<json> Session::StartDiscovery() {
  return Request(command::kStartDiscovery, {{key::kUniqueId, kDiscoveryId}});
}

std::optional<json> Session::StopDiscovery() {
  return Request(command::kStopDiscovery, {{key::kUniqueId, kDiscoveryId}});
}

std::optional<json> Session::StartSource(const std::string& id, const json& config) {
  // Installed first because the task may send "<id>::start_queue" before its reply to this request
  // arrives.
  AcceptQueue(id);
  json payload = {{key::kUniqueId, id}};
  // A null config is left out of the payload entirely.
  if (!config.is_null()) payload[key::kConfig] = config;
  return Request(command::kStartSource, std::move(payload), 10000);
}

std::optional<json> Session::StopSource(const std::string& id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The reader is told before the request goes out, while the task may still be sending records.
    if (const auto found = queues_.find(id); found != queues_.end()) found->second->Stopping();
  }
  auto reply = Request(command::kStopSource, {{key::kUniqueId, id}}, 10000);
  std::shared_ptr<QueueReader> queue;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Looked up again because OnStartQueue may have replaced the reader during the wait; the one
    // found is erased under the lock and stopped after it.
    auto found = queues_.find(id);
    if (found != queues_.end()) {
      queue = found->second;
      queues_.erase(found);
    }
  }
  if (queue) queue->Stop();
  return reply;
}

std::optional<json> Session::PtzCommand(const std::string& id, json command) {
  // A non-object command becomes an empty object; the unique id is then set, overwriting any the
  // caller put there.
  if (!command.is_object()) command = json::object();
  command[key::kUniqueId] = id;
  return Request(command::kExecutePtzCommand, std::move(command));
}

std::optional<json> Session::ShotEvent(const std::string& id, const std::string& event) {
  return Request(command::kHandleShotEvent, {{key::kUniqueId, id}, {key::kEvent, event}});
}

void Session::AcceptQueue(const std::string& id) {
  dispatcher_->RegisterHandler(id + "::start_queue",
                               [this, id](const json& request, json& response) { OnStartQueue(id, request, response); });
  dispatcher_->RegisterHandler(id + "::delete_memory",
                               [this, id](const json& request, json&) { OnDeleteMemory(id, request); });
}

void Session::OnStartQueue(const std::string& id, const json& request, json& response) {
  const std::int64_t port = pmjson::FieldAsInteger(request, "port", 0);
  const std::string memoryBase = pmjson::FieldAsString(request, "memoryBase", "");
  // A missing port reads as 0 and is refused like any value outside 1 to 65535.
  if (!ValidMemoryBase(memoryBase) || port <= 0 || port > 65535) {
    pm::Log(pm::LogType::Normal, "", "Session: '%s::start_queue' with port %lld and memory base '%s' refused\n",
            id.c_str(), static_cast<long long>(port), memoryBase.c_str());
    response["pm::error"] = "bad queue";
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The base is recorded before any check, so MemoryBases includes it even when the reader then
    // fails to start.
    memoryBases_.insert(memoryBase);
    auto found = queues_.find(id);
    // A queue restarted on the same pool keeps its connection (the task
    // accepts one host connection per queue).
    if (found != queues_.end() && found->second->MemoryBase() == memoryBase && !found->second->Ended()) return;
  }
  auto queue = std::make_shared<QueueReader>(id, memoryBase, sink_, trace_);
  // Connecting happens with lock_ released; a failed start leaves any existing reader in place.
  if (!queue->Start(static_cast<int>(port))) {
    response["pm::error"] = "cannot connect";
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  auto& slot = queues_[id];
  // The replaced reader is not stopped here; it waits in retired_ for Stop and still counts in
  // BadRecords.
  if (slot) retired_.push_back(std::move(slot));
  slot = std::move(queue);
}

void Session::OnDeleteMemory(const std::string& id, const json& request) {
  const std::int64_t segment = pmjson::FieldAsInteger(request, key::kUniqueId, -1);
  // A missing id reads as -1; anything outside the 32-bit range is ignored.
  if (segment < 0 || segment > 0xFFFFFFFFll) return;
  std::shared_ptr<QueueReader> queue = Queue(id);
  // Without a queue for the id the request is dropped silently.
  if (queue) queue->Forget(static_cast<std::uint32_t>(segment));
}

std::vector<std::string> Session::MemoryBases() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Taken from a std::set, so the list is sorted and holds no duplicates.
  return {memoryBases_.begin(), memoryBases_.end()};
}

std::shared_ptr<QueueReader> Session::Queue(const std::string& id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = queues_.find(id);
  return found == queues_.end() ? nullptr : found->second;
}

std::uint64_t Session::BadRecords() const {
  std::uint64_t total = 0;
  std::lock_guard<std::mutex> guard(lock_);
  // Sums live and retired readers alike, under lock_.
  for (const auto& [id, queue] : queues_) total += queue->BadRecords();
  for (const auto& queue : retired_) total += queue->BadRecords();
  return total;
}

}  // namespace pmhost
