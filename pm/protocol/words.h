#pragma once
// The words of the host protocol, for both ends: the task (pm/task) and any
// host (pm-host). Every command name, payload key and enumerated value that
// travels between them is spelt here and nowhere else, so that a typo on one
// side fails to compile instead of failing at run time. docs/host-protocol.md
// describes each of them from the host's side.

#include <cstddef>
#include <cstdint>

namespace pm::protocol {

// Commands the host sends to the task.
namespace command {
inline constexpr char kStartDiscovery[] = "pm::tsrc::start_discovery";
inline constexpr char kStopDiscovery[] = "pm::tsrc::stop_discovery";
inline constexpr char kDiscoveryHotplugEvent[] = "pm::tsrc::discovery_hotplug_event";
inline constexpr char kStartSource[] = "pm::tsrc::start_source";
inline constexpr char kStopSource[] = "pm::tsrc::stop_source";
inline constexpr char kValidateGui[] = "pm::tsrc::validate_gui";
inline constexpr char kGuiToConfiguration[] = "pm::tsrc::gui_to_configuration";
inline constexpr char kConfigurationToGui[] = "pm::tsrc::configuration_to_gui";
inline constexpr char kSetConfiguration[] = "pm::tsrc::set_configuration";
inline constexpr char kExecuteCustomActionCommand[] = "pm::tsrc::execute_custom_action_command";
inline constexpr char kExecutePtzCommand[] = "pm::tsrc::execute_ptz_command";
inline constexpr char kHandleShotEvent[] = "pm::tsrc::handle_shot_event";
inline constexpr char kSourceHotplugEvent[] = "pm::tsrc::source_hotplug_event";
}  // namespace command

// Notifications the task sends to the host.
namespace notification {
inline constexpr char kSourceAvailable[] = "pm::tsrc::source_available";
inline constexpr char kSourceUnavailable[] = "pm::tsrc::source_unavailable";
inline constexpr char kUpdateMaximumLatencySeconds[] = "pm::tsrc::update_maximum_latency_seconds";
inline constexpr char kSetFixedLatencySeconds[] = "pm::tsrc::set_fixed_latency_seconds";
inline constexpr char kUpdateConfiguration[] = "pm::tsrc::update_configuration";
inline constexpr char kUpdateGui[] = "pm::tsrc::update_gui";
inline constexpr char kUpdateProduction[] = "pm::tsrc::update_production";
inline constexpr char kTimestampReset[] = "pm::tsrc::timestamp_reset";
inline constexpr char kUpdateBuildOutDuration[] = "pm::tsrc::update_build_out_duration";
inline constexpr char kUpdatePtzCommandSuite[] = "pm::tsrc::update_ptz_command_suite";
inline constexpr char kUpdateConnectionState[] = "pm::tsrc::update_connection_state";
inline constexpr char kTriggerShutdown[] = "pm::tsrc::trigger_shutdown";

// Every notification, in the order above.
inline constexpr const char* kAll[] = {
    kSourceAvailable,       kSourceUnavailable,        kUpdateMaximumLatencySeconds, kSetFixedLatencySeconds,
    kUpdateConfiguration,   kUpdateGui,                kUpdateProduction,            kTimestampReset,
    kUpdateBuildOutDuration, kUpdatePtzCommandSuite,   kUpdateConnectionState,       kTriggerShutdown};
}  // namespace notification

// Payload keys.
namespace key {
inline constexpr char kUniqueId[] = "unique_id";
inline constexpr char kName[] = "name";
inline constexpr char kUrl[] = "url";
inline constexpr char kCategories[] = "categories";
inline constexpr char kAnalyticsSubType[] = "analyticsSubType";
inline constexpr char kAnalyticsTertiaryType[] = "analyticsTertiaryType";
inline constexpr char kProduces[] = "produces";
inline constexpr char kConfig[] = "config";
inline constexpr char kGui[] = "gui";
inline constexpr char kWidgets[] = "widgets";
inline constexpr char kMaximumLatencySeconds[] = "maximumLatencySeconds";
inline constexpr char kFixedLatencySeconds[] = "fixedLatencySeconds";
inline constexpr char kDuration[] = "duration";
inline constexpr char kSuite[] = "suite";
inline constexpr char kModel[] = "model";
inline constexpr char kState[] = "state";
inline constexpr char kEvent[] = "event";
inline constexpr char kCommand[] = "command";
}  // namespace key

// The unique id that discovery's own commands carry.
inline constexpr char kDiscoveryId[] = "discovery";

// A source's unique id is this prefix followed by its sender's NDI name.
inline constexpr char kSourceIdPrefix[] = "NDICaptureDevice~";
inline constexpr std::size_t kSourceIdPrefixLength = sizeof kSourceIdPrefix - 1;

// The "state" of update_connection_state. Only the three named ones are
// told; a host that has heard nothing yet shows its own "waiting".
enum class ConnectionState : std::int32_t {
  kConnecting = 1,
  kReceiving = 2,
  kSenderGone = 3,
};

// The bits of "produces" (update_production, source_available).
inline constexpr std::uint32_t kProducesVideo = 1;
inline constexpr std::uint32_t kProducesAudio = 2;

}  // namespace pm::protocol
