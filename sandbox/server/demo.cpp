// The demo world: Minh Anh with a few chats and contacts.
#include "sandbox/server/world.h"

namespace mx::sandbox {
namespace {

Message text(int64_t from, int64_t ts, std::string body) {
  Message m;
  m.sender = from;
  m.timestampMs = ts;
  m.text = std::move(body);
  return m;
}

// Takes the message by value and hands it back, so a call can wrap text() right inside a message
// list.
Message withAttachment(Message m, Attachment a) {
  m.attachments.push_back(std::move(a));
  return m;
}

}  // namespace

// Message times and read marks are counted back from now, in milliseconds, from 300 minutes ago to
// 5. People are added before the threads that name them, since addThread refuses unknown
// participants and its result is not looked at here.
void seedDemo(World& w, int64_t now) {
  constexpr int64_t kMin = 60'000;
  auto person = [&](int64_t id, const char* name, bool login,
                    Platform platform = Platform::kMessenger) {
    Person p;
    p.id = id;
    p.name = name;
    p.avatar = "https://sandbox.invalid/avatar/" + std::to_string(id) + ".jpg";
    p.platform = platform;
    // The xs is derived from the id, so it is the same on each start. A person without login gets
    // no cookies here and serves as the other side of a chat.
    if (login) {
      p.cookies = {{"xs", "demo-xs-" + std::to_string(id)}, {"datr", "demo-datr-sandbox"}};
    }
    return w.addPerson(p);
  };
  const int64_t anh = person(100001, "Nguyễn Minh Anh", true);
  const int64_t bich = person(100002, "Trần Thị Bích", false);
  const int64_t cuong = person(100003, "Lê Văn Cường", false);
  const int64_t ha = person(100004, "Phạm Thu Hà", false);
  const int64_t long_ = person(100005, "Hoàng Đức Long", false);
  const int64_t mai = person(100006, "Vũ Ngọc Mai", true, Platform::kFacebook);
  // Long is left out of these contacts; he appears below as the sender in the pending folder.
  for (int64_t c : {bich, cuong, ha}) w.addContact(anh, c);
  w.addContact(mai, anh);

  Thread t1;
  t1.type = 1;
  t1.name = "Trần Thị Bích";
  t1.participants = {anh, bich};
  t1.messages = {
      text(bich, now - 180 * kMin, "Chào Anh, tối nay đi ăn phở không?"),
      text(anh, now - 175 * kMin, "Đi chứ! Mấy giờ vậy chị?"),
      text(bich, now - 170 * kMin, "7 giờ ở quán phở đầu ngõ nhé 🍜"),
  };
  Attachment photo;
  photo.blobType = kBlobTypeImage;
  photo.previewUrl = "http://127.0.0.1/media/pho.jpg";
  t1.messages.push_back(withAttachment(text(bich, now - 169 * kMin, ""), photo));
  // Anh's mark stands at her own message of 175 minutes ago, so Bích's two later ones, at 170 and
  // 169, lie beyond it. Bích's mark covers the whole chat.
  t1.readMs[anh] = now - 175 * kMin;
  t1.readMs[bich] = now - 169 * kMin;
  w.addThread(t1);

  Thread t2;
  t2.type = 1;
  t2.name = "Lê Văn Cường";
  t2.participants = {anh, cuong};
  Attachment pdf;
  pdf.blobType = kBlobTypeFile;
  pdf.fileName = "bao-cao-thang-5.pdf";
  pdf.playableUrl = "http://127.0.0.1/media/bao-cao-thang-5.pdf";
  t2.messages = {
      withAttachment(text(cuong, now - 60 * kMin, "Anh gửi em báo cáo tháng 5 nhé"), pdf),
      text(anh, now - 55 * kMin, "Em cảm ơn anh Cường ạ"),
  };
  // The mark equals the time of the last message, so nothing in this chat is newer than what Anh
  // has read.
  t2.readMs[anh] = now - 55 * kMin;
  w.addThread(t2);

  Thread g;
  g.type = 2;
  g.name = "Nhóm Đà Lạt 2024";
  g.participants = {anh, bich, cuong, ha};
  Message notice = text(ha, now - 30 * kMin, "Phạm Thu Hà đã đặt tên nhóm là Nhóm Đà Lạt 2024.");
  // Sets the naming notice apart from what Hà wrote herself, though she is the sender of both.
  notice.admin = true;
  Attachment sticker;
  sticker.kind = Attachment::Kind::kSticker;
  sticker.imageUrl = "http://127.0.0.1/media/sticker-like.png";
  Attachment link;
  link.kind = Attachment::Kind::kXma;
  link.titleText = "Homestay view đồi thông";
  link.actionUrl = "https://example.vn/homestay-da-lat";
  g.messages = {
      notice,
      text(ha, now - 29 * kMin, "Cuối tuần này mình lên Đà Lạt nha mọi người!"),
      text(cuong, now - 25 * kMin, "Ok luôn 👍"),
      withAttachment(text(bich, now - 20 * kMin, ""), sticker),
      withAttachment(text(ha, now - 10 * kMin, ""), link),
  };
  // Anh has read up to "Ok luôn"; the sticker at 20 minutes and the link at 10 come after her
  // mark. The other members have no mark.
  g.readMs[anh] = now - 25 * kMin;
  w.addThread(g);

  Thread pending;
  pending.type = 1;
  pending.name = "Hoàng Đức Long";
  // The one thread that sets a folder. It has no read mark for Anh either.
  pending.folder = "pending";
  pending.participants = {anh, long_};
  pending.messages = {text(long_, now - 5 * kMin, "Xin chào, mình là Long, bạn của Cường.")};
  w.addThread(pending);

  Thread t3;
  t3.type = 1;
  // The name is Anh's, so this chat is titled from the side of Mai, the second person with a login
  // and the one on kFacebook.
  t3.name = "Nguyễn Minh Anh";
  t3.participants = {anh, mai};
  t3.messages = {text(anh, now - 300 * kMin, "Mai ơi, tuần sau họp lớp nhé!")};
  w.addThread(t3);
}

}  // namespace mx::sandbox
