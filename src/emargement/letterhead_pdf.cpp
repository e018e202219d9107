// The letterhead's PDF work, a module of its own (velk_letterhead.so) loaded
// at the first sheet it stamps: the PDF object library and the TLS library
// it needs stay out of the program until then.
#include <exception>
#include <memory>
#include <optional>

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "src/emargement/letterhead_part.hpp"

namespace velk::emargement::letterhead {
namespace {

using Handle = QPDFObjectHandle;

constexpr double kA4Width = 595.28;
constexpr double kA4Height = 841.89;
constexpr double kLeft = 17;
constexpr double kHeadTopGap = 6;    // between the head picture and the page's top
constexpr double kFootBottom = 8;

std::string number(double v) { return Handle::newReal(v, 6).unparse(); }

Handle image_stream(QPDF& pdf, const Art& art) {
  Handle stream = Handle::newStream(&pdf);
  stream.replaceStreamData(art.data, Handle::newName("/FlateDecode"), Handle::newNull());
  Handle dict = stream.getDict();
  dict.replaceKey("/Type", Handle::newName("/XObject"));
  dict.replaceKey("/Subtype", Handle::newName("/Image"));
  dict.replaceKey("/Width", Handle::newInteger(art.width));
  dict.replaceKey("/Height", Handle::newInteger(art.height));
  dict.replaceKey("/ColorSpace", Handle::newName("/DeviceRGB"));
  dict.replaceKey("/BitsPerComponent", Handle::newInteger(8));
  return stream;
}

// The page's size from its media box; A4 portrait when the box is missing or
// unusable.
std::pair<double, double> page_size(Handle page) {
  Handle box = page.getKey("/MediaBox");
  if (!box.isArray() || box.getArrayNItems() < 4) return {kA4Width, kA4Height};
  double v[4];
  for (int i = 0; i < 4; ++i) {
    Handle item = box.getArrayItem(i);
    v[i] = item.isNumber() ? item.getNumericValue() : 0.0;
  }
  const double w = v[2] - v[0], h = v[3] - v[1];
  if (!(w > 1) || !(h > 1)) return {kA4Width, kA4Height};
  return {w, h};
}

bool add_xobjects(Handle page, Handle head_object, Handle foot_object) {
  Handle resources = page.getKey("/Resources");
  if (resources.isNull()) {
    resources = Handle::newDictionary();
    page.replaceKey("/Resources", resources);
  }
  if (!resources.isDictionary()) return false;
  Handle xobjects = resources.getKey("/XObject");
  if (xobjects.isNull()) {
    xobjects = Handle::newDictionary();
    resources.replaceKey("/XObject", xobjects);
  }
  if (!xobjects.isDictionary()) return false;
  xobjects.replaceKey("/VelkHead", head_object);
  xobjects.replaceKey("/VelkFoot", foot_object);
  return true;
}

// The content operations that draw `art` with its lower-left corner at
// (17, y): q, cm, Do, Q.
std::string place(std::string_view name, const Art& art, double y) {
  const double width = art.height == 0 ? 0 : art.display_height * art.width / art.height;
  return "q\n" + number(width) + " 0 0 " + number(art.display_height) + " " + number(kLeft) + " " + number(y) +
         " cm\n/" + std::string(name) + " Do\nQ\n";
}

std::optional<std::string> stamped_or_throw(std::string_view input, const Art& head, const Art& foot) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processMemoryFile("sheet", input.data(), input.size());
  Handle head_object = pdf.makeIndirectObject(image_stream(pdf, head));
  Handle foot_object = pdf.makeIndirectObject(image_stream(pdf, foot));

  QPDFPageDocumentHelper document(pdf);
  // A page that inherits its resources from the page tree would lose them
  // under a /Resources of its own; inherited boxes would be missed too.
  document.pushInheritedAttributesToPage();
  auto pages = document.getAllPages();
  if (pages.empty()) return std::nullopt;
  for (auto& helper : pages) {
    Handle page = helper.getObjectHandle();
    if (!page.isDictionary()) return std::nullopt;
    const auto [w, h] = page_size(page);
    if (!add_xobjects(page, head_object, foot_object)) return std::nullopt;
    const double room = h - kTopBand - kBottomBand;
    if (!(room > 0)) return std::nullopt;
    const double s = room / h;

    Pl_Buffer old_content("page content");
    helper.pipeContents(&old_content);
    std::unique_ptr<Buffer> buffer(old_content.getBuffer());
    std::string content = "q\n" + number(s) + " 0 0 " + number(s) + " " + number(w * (1 - s) / 2) + " " +
                          number(kBottomBand) + " cm\n";
    content.append(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    content += "\nQ\n";
    content += place("VelkHead", head, h - kHeadTopGap - head.display_height);
    content += place("VelkFoot", foot, kFootBottom);
    page.replaceKey("/Contents", Handle::newStream(&pdf, content));
  }

  QPDFWriter writer(pdf);
  writer.setOutputMemory();
  writer.write();
  std::unique_ptr<Buffer> out(writer.getBuffer());
  return std::string(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
}

// A PDF the library cannot read or write gives none.
std::optional<std::string> stamped(std::string_view pdf, const Art& head, const Art& foot) {
  try {
    return stamped_or_throw(pdf, head, foot);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr Part kPart{&stamped};

}  // namespace
}  // namespace velk::emargement::letterhead

extern "C" __attribute__((visibility("default"))) const velk::emargement::letterhead::Part* velk_letterhead_part() {
  return &velk::emargement::letterhead::kPart;
}
