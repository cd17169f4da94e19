/*
 * Each function builds its error on the first call and then returns a reference to that same
 * object, so the errors can be used during the start-up of other translation units without
 * depending on initialization order.
 */
#include "core/errors.h"

namespace core {

const base::Error& ErrNoTelephony() {
  // C++ guarantees that a local static is initialized once even when several threads make the
  // first call together.
  static const base::Error e = base::Error::New("电话能力尚未接入");
  return e;
}

const base::Error& ErrCallNotFound() {
  static const base::Error e = base::Error::New("通话不存在");
  return e;
}

const base::Error& ErrCTIBusy() {
  static const base::Error e = base::Error::New("已有 CTI 指令在途，请稍候");
  return e;
}

const base::Error& ErrCTIUnsupported() {
  static const base::Error e = base::Error::New("服务端不支持 CTI NOTIFY");
  return e;
}

// Three different video refusals exist: this one concerns the build, ErrVideoCallsOff the switch
// for video calls, and ErrCallWithoutVideo a single voice call.
const base::Error& ErrVideoUnsupported() {
  static const base::Error e = base::Error::New("当前构建未启用视频支持");
  return e;
}

const base::Error& ErrVideoCallsOff() {
  static const base::Error e = base::Error::New("视频通话已关闭");
  return e;
}

const base::Error& ErrCallLogUnavailable() {
  static const base::Error e = base::Error::New("通话记录不可用");
  return e;
}

const base::Error& ErrContactsUnavailable() {
  static const base::Error e = base::Error::New("通信录不可用");
  return e;
}

const base::Error& ErrContactExists() {
  static const base::Error e = base::Error::New("该号码已在通信录中");
  return e;
}

const base::Error& ErrNoContactsToImport() {
  // The text says that no row had a usable number, so it does not fit a file in which only some
  // rows were skipped.
  static const base::Error e = base::Error::New("文件中没有可导入的联系人（每一行都没有可用的号码）");
  return e;
}

const base::Error& ErrEmptyNumber() {
  static const base::Error e = base::Error::New("号码不能为空");
  return e;
}

const base::Error& ErrNumberTooLong() {
  // The 64 is only part of the message; no length is checked here.
  static const base::Error e = base::Error::New("号码过长（最多 64 个字符）");
  return e;
}

const base::Error& ErrBadNumber() {
  static const base::Error e = base::Error::New("号码包含非法字符");
  return e;
}

const base::Error& ErrInvalidConfig() {
  static const base::Error e = base::Error::New("配置项非法");
  return e;
}

const base::Error& ErrCallWithoutVideo() {
  static const base::Error e = base::Error::New("本通话没有视频（语音通话）");
  return e;
}

const base::Error& ErrAudioUnavailable() {
  static const base::Error e = base::Error::New("音频设备不可用");
  return e;
}

const base::Error& ErrConfigUnavailable() {
  static const base::Error e = base::Error::New("该配置能力未接入");
  return e;
}

const base::Error& ErrUpdaterUnavailable() {
  static const base::Error e = base::Error::New("更新能力不可用");
  return e;
}

const base::Error& ErrNotNewer() {
  // Worded as "not higher", so it covers an equal version as well as an older one.
  static const base::Error e = base::Error::New("版本不高于当前版本");
  return e;
}

const base::Error& ErrNoUpdateToDownload() {
  static const base::Error e = base::Error::New("当前没有可下载的更新");
  return e;
}

const base::Error& ErrUpdateBusy() {
  static const base::Error e = base::Error::New("更新正在进行中");
  return e;
}

const base::Error& ErrInvalidUpdate() {
  static const base::Error e = base::Error::New("更新参数无效");
  return e;
}

}  // namespace core
