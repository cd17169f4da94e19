// The call panel's call-centre rows in a whole phone: a SIPp call-centre
// server is the phone's registrar, puts the agent online and answers every
// action with its result and the event it leads to; a SIPp caller rings the
// phone straight. The agent answers from the panel, consults through the
// dial mode, turns the consultation into a three-way call, then into a
// conference, and the rows follow each pushed state; a conference of 50
// entries with repeated numbers and no names ends with one row per number.
// Offscreen platform, no sound devices; screenshots as artefacts.

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cti_gui_phone.h"
#include "port_block.h"
#include "sipstack_peers.h"
#include "ui/kit/buttons.h"
#include "ui/cti_probe.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The conference bodies the server pushes (SIPp's injection file: fields
// split at ";").
std::string injectionFile(const fs::path& dir) {
  std::string three =
      R"({"confId":"cf1","owner":"1001","members":[{"telNo":"3000","displayName":"Customer","state":"muted"},)"
      R"({"telNo":"1001","displayName":"Me","state":""},{"telNo":"4000","state":"dialing"}]})";
  std::string bad = R"({"confId":"cf1","owner":"1001","members":[)";
  for (int i = 0; i < 50; ++i) {
    if (i) bad += ",";
    bad += fmt::format(R"({{"telNo":"{}"{}}})", 6000 + i % 30, i % 4 ? "" : R"(,"displayName":"N")");
  }
  bad += R"(,{"displayName":"no number"}]})";
  fs::path p = dir / "conference.csv";
  std::ofstream(p) << "SEQUENTIAL\n" << three << ";" << bad << "\n";
  return p.string();
}

TEST(GuiCTI, ServerDrivenConsultThreeWayAndConferenceRows) {
  uitest::EnsureApp();
  fs::path dir = fs::temp_directory_path() / fmt::format("gui-cti-{}", ::getpid());
  fs::create_directories(dir);
  const int serverPort = testports::Port();
  peers::Sipp server("cti_panels.xml",
                     {"-i", "127.0.0.1", "-p", std::to_string(serverPort), "-inf", injectionFile(dir)});

  ctigui::Phone rig(serverPort);
  ASSERT_TRUE(rig.error.empty()) << rig.error;
  auto& gui = rig.gui;
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().registration().state == "registered" && gui->state().agent().online; }, 20s))
      << server.Logs();

  peers::Sipp caller("uac_until_bye.xml", {fmt::format("127.0.0.1:{}", rig.port), "-i", "127.0.0.1", "-p",
                                           std::to_string(testports::Port()), "-s", "1001", "-key", "caller", "3000",
                                           "-key", "answer_after", "-1", "-m", "1"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIncoming; }, 20s)) << caller.Logs();
  uitest::Tap(uitest::AnswerButton(*gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }, 10s)) << caller.Logs();
  const auto b = uitest::CTIButtons(*gui);
  // An online agent in a plain call gets consult, transfer and conference.
  ASSERT_TRUE(uitest::InRows(*gui, b.consult));
  EXPECT_TRUE(uitest::InRows(*gui, b.transfer));
  EXPECT_TRUE(uitest::InRows(*gui, b.conference));
  uitest::Shot(gui->panel().callWindow(), "e2e-cti-two-party");

  // Consult 2002 through the dial mode; the server connects the consultation.
  uitest::Tap(b.consult);
  ASSERT_EQ(gui->state().dialMode(), "consult");
  auto* entry = gui->main().mainWindow()->findChild<QLineEdit*>();
  ASSERT_TRUE(entry);
  entry->setText("2002");
  gui->main().onCTICallButton();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(*gui)->Full() == "咨询通话中"; }, 10s))
      << server.Logs();
  EXPECT_TRUE(gui->state().dialMode().empty());
  EXPECT_FALSE(gui->main().shown());
  EXPECT_TRUE(uitest::InRows(*gui, b.threeWay));
  EXPECT_TRUE(uitest::InRows(*gui, b.finishConsult));
  EXPECT_EQ(uitest::PanelRows(*gui), 4);
  uitest::Shot(gui->panel().callWindow(), "e2e-cti-consult");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));

  // The three-way call the agent owns: one force hang-up per remote party.
  uitest::Tap(b.threeWay);
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(*gui)->Full() == "三方通话中"; }, 10s))
      << server.Logs();
  EXPECT_EQ(uitest::RowButtons(*gui, "强制挂断").size(), 2u);
  uitest::Shot(gui->panel().callWindow(), "e2e-cti-threeway");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));

  // A conference: the host first, the owner's controls.
  gui->cti().enterCTIDialMode("conference");
  entry->setText("4000");
  gui->main().onCTICallButton();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::MemberNumbers(*gui).size() == 3; }, 10s)) << server.Logs();
  EXPECT_EQ(uitest::MemberNumbers(*gui), (std::vector<std::string>{"1001", "3000", "4000"}));
  EXPECT_EQ(uitest::CallState(*gui)->Full().toStdString(), "会议中");
  EXPECT_TRUE(uitest::InRows(*gui, b.addMember));
  EXPECT_EQ(uitest::RowButtons(*gui, "移除成员").size(), 1u);
  EXPECT_EQ(uitest::RowButtons(*gui, "取消呼叫").size(), 1u);
  EXPECT_EQ(uitest::RowButtons(*gui, "恢复声音").size(), 1u);
  EXPECT_EQ(uitest::PanelRows(*gui), 5);
  uitest::Shot(gui->panel().callWindow(), "e2e-cti-conference");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));

  // A bad panel: 50 entries over 30 numbers, most without names, one
  // without a number.
  gui->cti().enterCTIDialMode("conference");
  entry->setText("5000");
  gui->main().onCTICallButton();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::MemberNumbers(*gui).size() == 30; }, 10s)) << server.Logs();
  EXPECT_EQ(uitest::MemberNumbers(*gui).front(), "6000");
  EXPECT_EQ(uitest::PanelRows(*gui), 6);
  uitest::Shot(gui->panel().callWindow(), "e2e-cti-conference-bad");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui->cti().ctiInFlight(); }, 5s));

  // Leaving the conference hangs the call up; the caller sees the BYE.
  uitest::Tap(uitest::HangupButton(*gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }, 10s));
  EXPECT_EQ(caller.Wait(10s), 0) << caller.Logs();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
