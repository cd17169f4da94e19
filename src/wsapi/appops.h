/*
 * Pairs concepts that probe the App type with templates that choose a branch by if constexpr. The
 * App type is a template parameter, so the branch not taken is discarded without being
 * instantiated and may name members the App lacks. The choice falls at compile time, and the
 * helpers keep no state of their own. Fallbacks read what they can from State, Tel and Updater;
 * SetRegistered, Transform and SetUpdateConfig have nothing to fall back on and answer with one
 * shared error.
 */
#pragma once
// App operations the web API calls that not every build of the core offers
// yet (internal). Each helper calls the App's own operation when the App has
// it, and otherwise does the same through the App's public accessors, or
// answers that the capability is not wired in. Compile-time detection keeps
// this module building while the core grows.

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"

namespace wsapi::appops {

template <class A> concept HasAgentState = requires(const A& a) { nlohmann::json(a.AgentState()); };
template <class A> concept HasPanelState = requires(const A& a) { nlohmann::json(a.PanelState()); };
// The return type must match exactly: a member of this name that returns something else counts as
// absent, and the fallback is used without a compile error.
template <class A> concept HasSetRegistered = requires(A& a) { { a.SetRegistered(true) } -> std::same_as<base::Status>; };
template <class A> concept HasSetVideoEnabled = requires(A& a, const std::string& id) {
  { a.SetVideoEnabled(id, true) } -> std::same_as<base::Status>;
};
template <class A> concept HasSetVideoPreview = requires(A& a, const std::string& id) {
  { a.SetVideoPreview(id, true) } -> std::same_as<base::Status>;
};
template <class A> concept HasVideoUsable = requires(const A& a) { { a.VideoUsable() } -> std::same_as<bool>; };
template <class A> concept HasVideoSupported = requires(const A& a) { { a.VideoSupported() } -> std::same_as<bool>; };
template <class A> concept HasVideoTransforms = requires(const A& a) {
  { a.VideoTransforms() } -> std::convertible_to<core::VideoTransforms>;
};
// All three operations must be there; with one missing, Transform treats the App as having none.
template <class A> concept HasRotateVideo = requires(A& a, const std::string& ch) {
  { a.RotateVideo(ch) } -> std::same_as<base::Result<core::VideoTransforms>>;
  { a.SetVideoRotation(ch, 90) } -> std::same_as<base::Result<core::VideoTransforms>>;
  { a.SetVideoMirror(ch, true) } -> std::same_as<base::Result<core::VideoTransforms>>;
};
template <class A> concept HasNotifyUpdate = requires(A& a, const core::UpdateInfo& info) {
  { a.NotifyUpdate(info) } -> std::same_as<base::Status>;
};
template <class A> concept HasUpdateStatus = requires(const A& a) {
  { a.UpdateStatus() } -> std::convertible_to<core::UpdateStatus>;
};
// Reading and writing are probed together, so UpdateConfig and SetUpdateConfig take the same
// branch.
template <class A> concept HasUpdateConfig = requires(A& a, const std::string& s) {
  { a.UpdateConfig() } -> std::convertible_to<config::UpdateConfig>;
  { a.SetUpdateConfig(s, s, 5, false) } -> std::same_as<base::Status>;
};

inline const base::Error& errNotWired() { return core::ErrConfigUnavailable(); }

// The "cti.agent" payload; an offline agent while the core has no agent state.
template <class A = core::App>
nlohmann::json AgentState(const A& app) {
  if constexpr (HasAgentState<A>) {
    return nlohmann::json(app.AgentState());
  } else {
    auto mode = app.State().AgentMode;
    // An empty mode goes out as "none"; the other fields are fixed, since State is asked only for
    // the mode.
    return nlohmann::json{{"displayName", ""}, {"agentMode", mode.empty() ? "none" : mode},
                          {"isBusy", false},   {"isWork", false},
                          {"isLeave", false},  {"phoneStatus", ""},
                          {"agentStatus", ""}};
  }
}

// The "call.panel" payload; no panels while the core derives none.
template <class A = core::App>
nlohmann::json PanelState(const A& app) {
  if constexpr (HasPanelState<A>) {
    return nlohmann::json(app.PanelState());
  } else {
    // Both keys stay present with null, so a reader finds them whether or not there is a panel.
    return nlohmann::json{{"callPanel", nullptr}, {"conferencePanel", nullptr}};
  }
}

template <class A = core::App>
base::Status SetRegistered(A& app, bool on) {
  if constexpr (HasSetRegistered<A>) {
    return app.SetRegistered(on);
  } else {
    return base::Fail(errNotWired());
  }
}

template <class A = core::App>
bool VideoSupported(const A& app) {
  if constexpr (HasVideoSupported<A>) {
    return app.VideoSupported();
  } else {
    auto tel = app.Tel();
    // Without a telephony object the answer is false, and the null pointer is not followed.
    return tel && tel->VideoSupported();
  }
}

template <class A = core::App>
bool VideoUsable(const A& app) {
  if constexpr (HasVideoUsable<A>) {
    return app.VideoUsable();
  } else {
    auto tel = app.Tel();
    // Stricter than VideoSupported: an engine that supports video still counts as unusable while
    // video calls are switched off.
    return tel && tel->VideoSupported() && tel->VideoCallEnabled();
  }
}

template <class A = core::App>
core::VideoTransforms VideoTransforms(const A& app) {
  if constexpr (HasVideoTransforms<A>) {
    return app.VideoTransforms();
  } else {
    return app.State().Video;
  }
}

// Per-call video switches: unknown call, then no telephony, then the engine.
template <class A = core::App>
base::Status SetVideoSwitch(A& app, const std::string& callId, bool on, bool preview) {
  // Both switches must exist for the first branch; an App with only one of them goes through the
  // fallback for both.
  if constexpr (HasSetVideoEnabled<A> && HasSetVideoPreview<A>) {
    return preview ? app.SetVideoPreview(callId, on) : app.SetVideoEnabled(callId, on);
  } else {
    if (!app.GetCall(callId)) return base::Fail(core::ErrCallNotFound());
    auto tel = app.Tel();
    if (!tel) return base::Fail(core::ErrNoTelephony());
    auto st = preview ? tel->SetVideoPreview(callId, on) : tel->SetVideoEnabled(callId, on);
    // Only a switch that succeeded is logged; a failure goes back to the caller unlogged.
    if (st) logx::Info(preview ? "本地视频开关" : "视频开关", {{"callId", callId}, {"enabled", on}});
    return st;
  }
}

// kind: 0 rotate, 1 set rotation, 2 set mirror.
template <class A = core::App>
base::Result<core::VideoTransforms> Transform(A& app, const std::string& channel, int kind, int rotation,
                                              bool mirror) {
  if constexpr (HasRotateVideo<A>) {
    // rotation is read only for kind 1 and mirror only for the last case, which takes any kind
    // other than 0 and 1.
    if (kind == 0) return app.RotateVideo(channel);
    if (kind == 1) return app.SetVideoRotation(channel, rotation);
    return app.SetVideoMirror(channel, mirror);
  } else {
    (void)rotation;
    (void)mirror;
    (void)kind;
    // A wrong channel name is reported ahead of the missing capability; an empty name passes this
    // check and gets the shared error.
    if (!channel.empty() && channel != "remote" && channel != "local")
      return base::Fail(base::Errorf("未知通道: {}（应为 remote/local）", channel));
    return base::Fail(errNotWired());
  }
}

template <class A = core::App>
base::Status NotifyUpdate(A& app, const core::UpdateInfo& info) {
  if constexpr (HasNotifyUpdate<A>) {
    return app.NotifyUpdate(info);
  } else {
    auto upd = app.Updater();
    if (!upd) return base::Fail(core::ErrUpdaterUnavailable());
    return upd->Notify(info);
  }
}

template <class A = core::App>
core::UpdateStatus UpdateStatus(const A& app) {
  if constexpr (HasUpdateStatus<A>) {
    return app.UpdateStatus();
  } else {
    auto upd = app.Updater();
    // No updater gives a default status rather than an error, unlike NotifyUpdate, which fails.
    return upd ? upd->Status() : core::UpdateStatus{};
  }
}

// The common form of both sources of the update settings. UpdateConfig fills it by position, so
// the field order must match the initialisers there.
struct UpdateSection {
  std::string url, appId;
  int intervalMinutes = 0;
  bool prerelease = false;
};

template <class A = core::App>
UpdateSection UpdateConfig(A& app) {
  if constexpr (HasUpdateConfig<A>) {
    config::UpdateConfig u = app.UpdateConfig();
    return UpdateSection{u.URL, u.AppID, u.IntervalMins, u.Prerelease};
  } else {
    // One copy of the state supplies all four fields.
    auto st = app.State();
    return UpdateSection{st.UpdateURL, st.UpdateAppID, st.UpdateIntervalMins, st.UpdatePrerelease};
  }
}

template <class A = core::App>
base::Status SetUpdateConfig(A& app, const UpdateSection& s) {
  if constexpr (HasUpdateConfig<A>) {
    return app.SetUpdateConfig(s.url, s.appId, s.intervalMinutes, s.prerelease);
  } else {
    return base::Fail(errNotWired());
  }
}

}  // namespace wsapi::appops
