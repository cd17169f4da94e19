#pragma once
// The address book of the contact benchmarks: 100,000 contacts with
// generated Chinese names (54 surnames, four of them two-character, and one
// or two of 50 given-name characters, many of them polyphonic), 11-digit
// numbers, a note on every seventh; and the 17 queries they cycle through.

#include <random>
#include <string>
#include <vector>

#include "core/records.h"

namespace benchbook {

inline constexpr int kContacts = 100000;

inline const char* const kSurnames[] = {
    "王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡", "郭",   "何",   "高",
    "林", "罗", "郑", "梁", "谢", "宋", "唐", "许", "韩", "冯", "邓", "曹", "彭", "曾", "肖", "田",   "董",   "袁",
    "潘", "于", "蒋", "蔡", "余", "杜", "叶", "程", "苏", "魏", "吕", "丁", "任", "沈", "单", "欧阳", "司马", "诸葛"};
inline const char* const kGiven[] = {"伟", "芳", "娜", "秀", "英", "敏", "静", "丽", "强", "磊", "军", "洋", "勇",
                                     "艳", "杰", "娟", "涛", "明", "超", "兰", "霞", "平", "刚", "桂", "华", "建",
                                     "国", "文", "红", "玉", "辉", "鑫", "宇", "浩", "婷", "雪", "琳", "乐", "行",
                                     "重", "长", "朝", "和", "会", "调", "解", "觉", "薄", "莞", "曲"};

inline std::vector<core::Contact> generate() {
  std::mt19937 rng(20261215);
  std::vector<core::Contact> out;
  out.reserve(kContacts);
  for (int i = 0; i < kContacts; ++i) {
    core::Contact c;
    c.Name = kSurnames[rng() % std::size(kSurnames)];
    int given = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < given; ++k) c.Name += kGiven[rng() % std::size(kGiven)];
    c.Number = "1" + std::to_string(30 + rng() % 60) + std::to_string(10000000 + i);
    if (i % 7 == 0) c.Note = "VIP 客户 " + std::to_string(i);
    c.Starred = i % 11 == 0;
    out.push_back(std::move(c));
  }
  return out;
}

// Initials, whole and partial readings, characters, digits, a note, text
// matching nothing, "%_".
inline const char* const kQueries[] = {"zw",  "zhangw", "zhang wei", "wangf", "lj",    "ouyang",
                                       "张",  "李娜",   "13012",     "10099", "vip 7", "smz",
                                       "zgl", "chongy", "qqqq",      "%_",    "x"};

}  // namespace benchbook
