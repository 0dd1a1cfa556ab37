// A full chat store for benchmarks: 360 one-to-one chats of 300 messages, 40 groups of 150 and
// 2,000 contacts, with Vietnamese texts, CDN addresses and ids shaped like the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "base/timer.h"
#include "store/store.h"

namespace mx::bench {

// The own user of the generated store.
inline const std::string kOwnID = "100004000000001";

// Timers are never fired: a benchmark saves only through explicit Flush calls.
class NoTimers final : public Scheduler {
 public:
  void after(std::chrono::milliseconds, std::function<void()>) override {}
};
inline NoTimers noTimers;

inline const char* const kWords[] = {
    "không", "được",   "người", "chúng", "tôi",   "nhà",  "đi",   "ăn",   "cơm",  "chưa",  "hôm",
    "nay",   "trời",   "đẹp",   "quá",   "bạn",   "ơi",   "mình", "gặp",  "nhau", "lúc",   "mấy",
    "giờ",   "nhé",    "cảm",   "ơn",    "nhiều", "vâng", "ạ",    "thế",  "nào",  "rồi",   "anh",
    "em",    "chị",    "đang",  "làm",   "gì",    "đấy",  "tuần", "sau",  "về",   "quê",   "mua",
    "sắm",   "điện",   "thoại", "mới",   "tiền",  "gửi",  "hàng", "đơn",  "giao", "khách", "công",
    "việc",  "họp",    "sáng",  "mai",   "nhớ",   "mang", "theo", "hồ",   "sơ",   "ký",    "hợp",
    "đồng",  "giá",    "bao",   "nhiêu", "shop",  "ship", "COD",  "ok",   "haha", "thật",  "sự",
    "xin",   "lỗi",    "muộn",  "đường", "tắc",   "lắm",  "Hà",   "Nội",  "Sài",  "Gòn",   "Đà",
    "Nẵng",  "chuyển", "khoản", "rồi",   "nha",   "kiểm", "tra",  "giúp", "với",  "ảnh",   "đây"};
inline const char* const kFamily[] = {"Nguyễn", "Trần", "Lê",    "Phạm", "Hoàng", "Huỳnh",
                                      "Phan",   "Vũ",   "Võ",    "Đặng", "Bùi",   "Đỗ",
                                      "Hồ",     "Ngô",  "Dương", "Lý"};
inline const char* const kGiven[] = {
    "An",   "Bình",  "Chi",   "Dũng", "Giang", "Hà",    "Hải",   "Hạnh", "Hiếu", "Hoa",
    "Hùng", "Hương", "Khánh", "Linh", "Long",  "Mai",   "Minh",  "Nam",  "Ngọc", "Phương",
    "Quân", "Quỳnh", "Sơn",   "Tâm",  "Thảo",  "Trang", "Trung", "Tuấn", "Vy",   "Yến"};

// Random values shaped like the stored ones; the same seed gives the same values.
struct Gen {
  std::mt19937_64 rng{42};
  std::string msgID() { return "mid.$cAA" + b64(26); }
  size_t below(size_t n) { return rng() % n; }

  // A sentence of 20 to 200 characters (code points).
  std::string text() {
    size_t want = 20 + below(181), chars = 0;
    std::string s;
    while (chars < want) {
      const char* w = kWords[below(std::size(kWords))];
      if (!s.empty()) {
        s += ' ';
        ++chars;
      }
      s += w;
      for (const char* p = w; *p; ++p) chars += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    }
    if (below(3) == 0) s += below(2) ? "?" : " 😂";
    return s;
  }
  std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + below(10));
    return s;
  }
  std::string b64(size_t n) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += a[below(64)];
    return s;
  }
  std::string userID() { return "1000" + digits(11); }
  std::string name() {
    return std::string(kFamily[below(std::size(kFamily))]) + " Văn " +
           kGiven[below(std::size(kGiven))];
  }
  std::string cdn(const char* ext) {
    return "https://scontent.xx.fbcdn.net/v/t1.15752-9/" + digits(9) + "_" + digits(15) + "_" +
           digits(19) + "_n." + ext + "?stp=dst-jpg_s2048x2048&_nc_cat=10" + digits(1) +
           "&ccb=1-7&_nc_sid=5f2048&_nc_ohc=" + b64(11) + "&_nc_ht=scontent.xx&oh=03_" + b64(40) +
           "&oe=66" + digits(6);
  }
};

// Fills st (assumed empty) with the full store; marks nothing dirty.
void fillFullStore(Store& st) REQUIRES(st.mu);
// Writes the full store to dir/store.json (dir must exist); false when it couldn't be saved.
bool writeFullStore(const std::filesystem::path& dir);

}  // namespace mx::bench
