#pragma once
// The audio device manager as the desktop GUI uses it (ui::AudioDevices).

#include <functional>
#include <string_view>
#include <utility>

#include "audio/manager.h"
#include "ui/audio.h"

namespace app {

class GuiAudio final : public ui::AudioDevices {
 public:
  explicit GuiAudio(audio::Manager* m) : m_(m) {}
  void PlayRing() override { m_->PlayRing(); }
  void PlayRingback() override { m_->PlayRingback(); }
  void PlayBusy() override { m_->PlayBusy(); }
  void PlayHangup() override { m_->PlayHangup(); }
  void StopRing() override { m_->StopRing(); }
  void PlayDTMF(std::string_view digit) override { m_->PlayDTMF(digit); }
  void OnReady(std::function<void()> fn) override { m_->OnReady(std::move(fn)); }
  bool Ready() override { return m_->Ready(); }

 private:
  audio::Manager* m_;  // outlives the GUI
};

}  // namespace app
