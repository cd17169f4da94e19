/*
 * Starts a throwaway message bus and puts a scripted notification service on it, so a test can see
 * what its code sends. PrivateBus must be up first, because NotifyServer connects to the address
 * it publishes. NotifyServer takes the well-known name in its constructor, then a thread of its
 * own dispatches messages into a filter that records and answers them. The test thread reads the
 * records through a mutex, and destruction stops that thread before the connection is closed.
 */
#pragma once
// A private session bus (dbus-daemon started by the test) and a notification
// server of the test's own on it, which records every Notify it receives and
// announces the capabilities it is given. It can also hang: take Notify and
// never answer. Needs libdbus (PkgConfig::DBUS1).

#include <dbus/dbus.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/wait.h"

namespace testsupport {

// dbus-daemon on a socket of its own, with a configuration of the test's
// own: its socket, and a service folder that holds nothing, so that no
// service the machine has installed (a notification daemon, a keyring) is
// started on it. Address() is empty when it did not start.
class PrivateBus {
 public:
  PrivateBus() {
    // The process id keeps parallel test processes apart, and the object's address keeps two live
    // buses in one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("bus-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_ / "services", ec);
    if (ec) return;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << dir_.string()
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <servicedir>"
        << (dir_ / "services").string()
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    const auto log = dir_ / "bus.log";
    // With --nofork the daemon stays the process that daemon_ holds, so stopping the child stops
    // the bus. The address it prints on descriptor 1 is looked for in the log below.
    if (!daemon_.Start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile",
                        "--print-address=1"},
                       log))
      return;
    WaitFor(
        [&] {
          std::ifstream in(log);
          std::string line;
          // good() is false when getline ran into the end of the file before a newline, so a
          // half-written address is not taken; the next round reads the log again from its start.
          if (std::getline(in, line) && line.rfind("unix:", 0) == 0 && in.good()) address_ = line;
          return !address_.empty();
        },
        std::chrono::seconds(10));
  }
  ~PrivateBus() {
    daemon_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& Address() const { return address_; }

 private:
  Child daemon_;
  std::filesystem::path dir_;
  std::string address_;
};

class NotifyServer {
 public:
  struct Notice {
    std::string appName, summary, body, desktopEntry;
  };
  enum class Mode { answer, hang };

  NotifyServer(const std::string& address, std::vector<std::string> caps, Mode mode = Mode::answer)
      : caps_(std::move(caps)), mode_(mode) {
    DBusError err;
    dbus_error_init(&err);
    // A private connection is not shared with other libdbus users in the process, so this object
    // may close it.
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    // The bus may still hold the name for a server that has just gone.
    auto own = [&] {
      // libdbus wants an unset error for each call, so what the previous try left is freed before
      // the next.
      if (dbus_error_is_set(&err)) dbus_error_free(&err);
      // Without queueing, a name still held elsewhere gives a reply other than primary owner, and
      // WaitFor asks again.
      return dbus_bus_request_name(conn_, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
             DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
    };
    // Registering comes first: the bus accepts no name request from a connection that has not said
    // hello.
    if (conn_ && dbus_bus_register(conn_, &err) && WaitFor(own, kWait)) {
      // Installed before the loop starts, so a Notify that arrives once the name is owned waits in
      // the connection's queue until the filter can take it.
      dbus_connection_add_filter(conn_, &NotifyServer::filter, this, nullptr);
      ready_ = true;
      loop_ = std::thread([this] {
        // The 20 ms limit bounds how long the destructor waits for the thread; the call also
        // returns false once the connection is lost, which ends the loop.
        while (!stop_ && dbus_connection_read_write_dispatch(conn_, 20)) {
        }
      });
    }
    dbus_error_free(&err);
  }
  ~NotifyServer() {
    stop_ = true;
    // After the join no other thread uses held_ or conn_, so both can be released without the
    // lock.
    if (loop_.joinable()) loop_.join();
    for (DBusMessage* m : held_) dbus_message_unref(m);
    if (conn_) {
      // libdbus requires a private connection to be closed before its last reference is dropped.
      dbus_connection_close(conn_);
      dbus_connection_unref(conn_);
    }
  }
  NotifyServer(const NotifyServer&) = delete;
  NotifyServer& operator=(const NotifyServer&) = delete;

  bool Ready() const { return ready_; }
  std::vector<Notice> Received() const {
    std::lock_guard lk(mu_);
    return received_;
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return received_.size();
  }

 private:
  // Reads a string argument and steps past it. Another type gives an empty string but is stepped
  // over too, so later arguments keep their places.
  static std::string str(DBusMessageIter* it) {
    const char* s = "";
    if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_STRING) dbus_message_iter_get_basic(it, &s);
    dbus_message_iter_next(it);
    return s;
  }
  // Walks the Notify arguments by position, so each must be stepped over even when unused. A
  // message without arguments gives an empty Notice.
  static Notice parse(DBusMessage* m) {
    Notice n;
    DBusMessageIter it;
    if (!dbus_message_iter_init(m, &it)) return n;
    n.appName = str(&it);
    dbus_message_iter_next(&it);  // replaces_id
    str(&it);                     // app_icon
    n.summary = str(&it);
    n.body = str(&it);
    dbus_message_iter_next(&it);  // actions
    if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      DBusMessageIter hints;
      dbus_message_iter_recurse(&it, &hints);
      while (dbus_message_iter_get_arg_type(&hints) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&hints, &entry);
        std::string key = str(&entry);
        // A hint is a key with a variant: str has moved entry on to the variant, which must be
        // opened to reach the value inside.
        dbus_message_iter_recurse(&entry, &value);
        if (key == "desktop-entry") n.desktopEntry = str(&value);
        dbus_message_iter_next(&hints);
      }
    }
    return n;
  }
  // Runs on the loop thread for each incoming message; self is the server passed when the filter
  // was added.
  static DBusHandlerResult filter(DBusConnection* c, DBusMessage* m, void* self) {
    auto* s = static_cast<NotifyServer*>(self);
    const char* iface = "org.freedesktop.Notifications";
    DBusMessage* reply = nullptr;
    if (dbus_message_is_method_call(m, iface, "GetCapabilities")) {
      reply = dbus_message_new_method_return(m);
      DBusMessageIter it, arr;
      dbus_message_iter_init_append(reply, &it);
      dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
      for (const auto& cap : s->caps_) {
        const char* v = cap.c_str();
        dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &v);
      }
      dbus_message_iter_close_container(&it, &arr);
    } else if (dbus_message_is_method_call(m, iface, "Notify")) {
      std::lock_guard lk(s->mu_);
      s->received_.push_back(parse(m));
      if (s->mode_ == Mode::hang) {
        // The extra reference keeps the message alive after dispatch. Reporting it as handled
        // stops libdbus from sending an error reply, so the caller really waits.
        s->held_.push_back(dbus_message_ref(m));  // never answered
        return DBUS_HANDLER_RESULT_HANDLED;
      }
      // Taken after the push, so the first Notify gets id 1 and the third gets 3, whatever
      // replaces_id asked for.
      dbus_uint32_t id = static_cast<dbus_uint32_t>(s->received_.size());
      reply = dbus_message_new_method_return(m);
      dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    } else {
      // Lets libdbus go on with its default handling, which answers an unknown method call with an
      // error.
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    dbus_connection_send(c, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  std::vector<std::string> caps_;
  Mode mode_;
  DBusConnection* conn_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  std::thread loop_;
  mutable std::mutex mu_;
  std::vector<Notice> received_;
  std::vector<DBusMessage*> held_;
};

}  // namespace testsupport
