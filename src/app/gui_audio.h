/*
 * Adapts the audio manager to the interface the GUI expects by forwarding each call. Tones and
 * readiness go straight to the manager, while device lists, device choice and preprocessing go
 * through an audio::Control built on that manager. The adapter keeps no audio state of its own.
 */
#pragma once
// The audio device manager as the desktop GUI uses it (ui::AudioDevices).

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/manager.h"
#include "ui/app/audio.h"

namespace app {

class GuiAudio final : public ui::AudioDevices {
 public:
  // Takes no ownership of `m`, which must not be null: the tone and readiness methods dereference
  // it without a check.
  explicit GuiAudio(audio::Manager* m) : m_(m), ctl_(m) {}
  void PlayRing() override { m_->PlayRing(); }
  void PlayRingback() override { m_->PlayRingback(); }
  void PlayBusy() override { m_->PlayBusy(); }
  void PlayHangup() override { m_->PlayHangup(); }
  void StopRing() override { m_->StopRing(); }
  void PlayDTMF(std::string_view digit) override { m_->PlayDTMF(digit); }
  void OnReady(std::function<void()> fn) override { m_->OnReady(std::move(fn)); }
  bool Ready() override { return m_->Ready(); }
  std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>> Devices() override {
    return ctl_.Devices();
  }
  void SetMic(const std::string& id) override { ctl_.SetMic(id); }
  void SetSpeaker(const std::string& id) override { ctl_.SetSpeaker(id); }
  void SetRingSpeaker(const std::string& id) override { ctl_.SetRingSpeaker(id); }
  void SetPreprocess(const core::AudioPreprocess& p) override { ctl_.SetPreprocess(p); }
  bool PreprocessSupported() override { return ctl_.PreprocessSupported(); }

 private:
  audio::Manager* m_;    // outlives the GUI
  audio::Control ctl_;  // the same manager as the App's device view
};

}  // namespace app
