// The Instagram side of the demo world: Minh Anh's account with a few chats.
#include "sandbox/server/ig_world.h"

namespace mx::sandbox {

// Builds the world through the same IGWorld calls the control API makes, so the records get the
// same checks and defaults. Order matters: addThread refuses participants it doesn't know, so
// users come first, then threads, then messages.
void seedIGDemo(IGWorld& ig, int64_t now) {
  constexpr int64_t kMin = 60'000;
  auto user = [&](int64_t id, const char* userName, const char* fullName, bool login) {
    json d = {{"user_id", id}, {"user_name", userName}, {"full_name", fullName}, {"login", login}};
    // Fixed values replace the counter-based ones addUser would make, so the demo login doesn't
    // depend on how many sessions were made before it.
    if (login) {
      d["sessionid"] = std::to_string(id) + "%3Ademo%3A27";
      d["csrftoken"] = "democsrfsandbox";
    }
    ig.addUser(d);
    return id;
  };
  const int64_t anh = user(5000000001, "minhanh.ng", "Nguyễn Minh Anh", true);
  const int64_t bich = user(5000000002, "bich.tran", "Trần Thị Bích", false);
  const int64_t cuong = user(5000000003, "cuong.le", "Lê Văn Cường", false);
  const int64_t ha = user(5000000004, "thuha.pham", "Phạm Thu Hà", false);
  const int64_t long_ = user(5000000005, "long.hoang", "Hoàng Đức Long", false);

  auto thread = [&](json d) {
    // Seven days are 604,800,000 ms. Without this field addThread would take the present time,
    // which is later than every message below.
    d["last_activity_ms"] = now - 7 * 24 * 60 * kMin;  // the messages move it on
    return ig.addThread(d)["id"].get<std::string>();
  };
  // ago counts minutes before now: 120 gives now - 7,200,000 ms. Within a thread the calls go from
  // the largest ago to the smallest, in step with the oldest-first order of a thread's items.
  auto say = [&](const std::string& t, int64_t from, int64_t ago, json d) {
    d["thread"] = t;
    d["from"] = from;
    d["timestamp_ms"] = now - ago * kMin;
    return ig.deliver(d);
  };

  const std::string withBich = thread({{"participants", {anh, bich}}});
  say(withBich, bich, 120, {{"text", "Anh ơi, cuối tuần đi cà phê không? ☕"}});
  say(withBich, anh, 118, {{"text", "Đi chứ! Quán cũ ở Quận 3 nhé"}});
  // The answer is kept because the reaction needs the id the message was given.
  json photo = say(withBich, bich, 115, {{"kind", "image"}});
  ig.react(withBich, photo["id"].get<std::string>(), anh, "❤️");

  // Four participants make addThread set group by default; the threads of two stay direct chats.
  const std::string group =
      thread({{"participants", {anh, bich, cuong, ha}}, {"title", "Hội Sài Gòn 🌆"}});
  say(group, ha, 60, {{"kind", "admin_text"}, {"text", "Phạm Thu Hà đã tạo nhóm."}});
  say(group, ha, 59, {{"text", "Tối nay ăn bánh xèo không cả nhà?"}});
  say(group, cuong, 50,
      {{"kind", "shared"}, {"title", "Bánh xèo miền Tây giòn rụm"}, {"extended_text", "Xem nè"}});
  say(group, bich, 45, {{"kind", "sticker"}});
  say(group, cuong, 40, {{"kind", "video"}, {"text", "Clip quán mới"}});

  const std::string request = thread({{"participants", {anh, long_}}, {"folder", "PENDING"}});
  say(request, long_, 10, {{"text", "Chào bạn, mình là Long, bạn của Cường."}});
}

}  // namespace mx::sandbox
