#pragma once
// The core's shared sentinel errors. Each is one fixed value with a fixed
// text; callers compare with base::Is(err, core::ErrX()), which also holds
// when another error wraps the sentinel. They are shared by the core, the
// SIP user agent, the stores and the self-updater.

#include "base/error.h"

namespace core {

const base::Error& ErrNoTelephony();         // "电话能力尚未接入"
const base::Error& ErrCallNotFound();        // "通话不存在"
const base::Error& ErrCTIBusy();             // "已有 CTI 指令在途，请稍候"
const base::Error& ErrCTIUnsupported();      // "服务端不支持 CTI NOTIFY"
const base::Error& ErrVideoUnsupported();    // "当前构建未启用视频支持"
const base::Error& ErrVideoCallsOff();       // "视频通话已关闭"
const base::Error& ErrCallWithoutVideo();    // "本通话没有视频（语音通话）"
const base::Error& ErrCallLogUnavailable();  // "通话记录不可用"
const base::Error& ErrContactsUnavailable(); // "通信录不可用"
const base::Error& ErrContactExists();       // "该号码已在通信录中"
const base::Error& ErrNoContactsToImport();  // "文件中没有可导入的联系人（每一行都没有可用的号码）"
const base::Error& ErrEmptyNumber();         // "号码不能为空"
const base::Error& ErrBadNumber();           // "号码包含非法字符"
const base::Error& ErrNumberTooLong();       // "号码过长（最多 64 个字符）"
const base::Error& ErrInvalidConfig();       // "配置项非法"
const base::Error& ErrAudioUnavailable();    // "音频设备不可用"
const base::Error& ErrConfigUnavailable();   // "该配置能力未接入"
const base::Error& ErrUpdaterUnavailable();  // "更新能力不可用"
const base::Error& ErrNotNewer();            // "版本不高于当前版本"
const base::Error& ErrUpdateBusy();          // "更新正在进行中"
const base::Error& ErrNoUpdateToDownload();  // "当前没有可下载的更新"
const base::Error& ErrInvalidUpdate();       // "更新参数无效"

}  // namespace core
