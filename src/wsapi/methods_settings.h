#pragma once
// The settings and device methods of the web control protocol (internal):
// reading and changing each settings section through the App, the restart,
// the unregister-on-disconnect switch and the lists of sound devices and
// cameras.
//
// The device lists come through a small cache: an audio enumeration that
// finished less than 2 s ago answers both lists (and the camera list held
// with it) without asking again. A page waits at most 3 s for an audio
// enumeration; one still running then is answered with empty lists and
// fills the cache when it ends. A request that finds an enumeration of the
// same kind running waits for that one rather than starting another, so a
// hanging sound server or camera layer holds one task, not one per request.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "core/records.h"
#include "wsapi/protocol.h"

namespace wsapi {

class Server;
class Session;

// Claims the settings, restart and device methods; declines every other.
std::optional<Message> dispatchConfig(Server& srv, const base::ContextPtr& connCtx, Session& conn,
                                      const Message& req);

// The update methods stay with local clients (a program of this user on
// this machine, Server: access rules): the refusal for any other, none for
// a local one.
std::optional<Message> localOnly(const Session& conn, const std::optional<nlohmann::json>& id);

// The phone's own console, or a local native program (no Origin): the only
// clients that see the token and change which pages are admitted, remote
// access, the web port, the log folder, the update site and application id,
// and restart the phone.
bool ownConsole(const Session& conn);
// Restart, remote access and the web port, the log folder: the refusal of
// localOnly for a client that is not local, a refusal naming the console
// for a page on an allowed origin, none for the console itself.
std::optional<Message> consoleOnly(const Session& conn, const std::optional<nlohmann::json>& id);

class EnumCache {
 public:
  using Clock = std::chrono::steady_clock;
  using AudioLists = std::pair<std::vector<core::AudioDevice>, std::vector<core::AudioDevice>>;

  // How long a finished audio enumeration answers, and how long a page
  // waits for one.
  static constexpr std::chrono::seconds kFresh{2};
  static constexpr std::chrono::seconds kAudioWait{3};

  // The microphones and speakers: held, or enumerated now (empty lists when
  // the enumeration is not done within kAudioWait or ctx ends first).
  AudioLists Audio(Server& srv, const base::ContextPtr& ctx);
  // The cameras: held while the audio lists are fresh, else enumerated now
  // (without a time limit; empty when ctx ends first).
  std::vector<core::VideoDevice> Cameras(Server& srv, const base::ContextPtr& ctx);

 private:
  // One enumeration in flight, shared by the requests waiting for it.
  template <typename T>
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> result;
  };

  // With mu_ held: the enumeration in flight in `slot`, or a new one on a
  // task of the server that runs `enumerate` and then, under mu_, `store`;
  // null when no task could be started.
  template <typename T, typename Enumerate, typename Store>
  std::shared_ptr<Flight<T>> join(Server& srv, std::shared_ptr<Flight<T>>& slot, Enumerate enumerate, Store store);

  std::mutex mu_;  // guards the fields below; never held during an enumeration
  Clock::time_point at_{};
  std::vector<core::AudioDevice> mics_;
  std::vector<core::AudioDevice> speaks_;
  std::optional<std::vector<core::VideoDevice>> cams_;
  std::shared_ptr<Flight<AudioLists>> audioFlight_;
  std::shared_ptr<Flight<std::vector<core::VideoDevice>>> camFlight_;
};

}  // namespace wsapi
