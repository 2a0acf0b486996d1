/*
 * Looks up one setting in an XML text with libxml2 and tells from a setting's name whether its
 * value is secret. Each lookup parses the whole document again, selects the entries by path and
 * compares their first attribute in document order. The libxml2 objects are held by unique_ptr, so
 * a throw at any point frees them. The secrecy test reads no document and can be used on its own.
 */
#include "installer/install_config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <stdexcept>

namespace Corvell {

namespace {

// These two replace libxml2's own handlers, which would print to standard error. The message is
// not lost: the parser context keeps it for the exception.
void silent(void*, const char*, ...) {}
void silentStructured(void*, xmlErrorPtr) {}

// The attribute's own text: entity references are not expanded.
std::string textOf(const xmlAttr* attribute) {
  std::string text;
  // A value with an entity reference is a chain of nodes: "a&x;b" is text, reference, text, and
  // yields "ab".
  for (const xmlNode* node = attribute->children; node; node = node->next) {
    if (node->type == XML_TEXT_NODE && node->content) text += reinterpret_cast<const char*>(node->content);
  }
  return text;
}

struct Deleter {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
  void operator()(xmlXPathContext* context) const { xmlXPathFreeContext(context); }
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};

}  // namespace

std::optional<std::string> installConfigValue(const std::string& document, const std::string& name) {
  // The parser takes the length as an int, so a larger size would not survive the cast below.
  if (document.size() > INT_MAX) throw std::runtime_error("Install.config is too large");
  xmlSetGenericErrorFunc(nullptr, silent);
  xmlSetStructuredErrorFunc(nullptr, silentStructured);
  std::unique_ptr<xmlParserCtxt, Deleter> context(xmlNewParserCtxt());
  if (!context) throw std::runtime_error("Could not create the XML reader");
  // No network, no external subset, no entity substitution.
  std::unique_ptr<xmlDoc, Deleter> doc(xmlCtxtReadMemory(context.get(), document.data(),
                                                         static_cast<int>(document.size()), "Install.config", nullptr,
                                                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc) {
    const xmlError* error = xmlCtxtGetLastError(context.get());
    // The context may hold no message, hence the fallback text. libxml2 ends its messages with a
    // newline, which is stripped below.
    std::string text = error && error->message ? error->message : "Install.config could not be read";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    throw std::runtime_error(text);
  }
  // Declared after the document and so destroyed before it, as are the entries: both point into
  // its nodes.
  std::unique_ptr<xmlXPathContext, Deleter> paths(xmlXPathNewContext(doc.get()));
  if (!paths) throw std::runtime_error("Could not create the XML path reader");
  std::unique_ptr<xmlXPathObject, Deleter> entries(xmlXPathEvalExpression(
      reinterpret_cast<const xmlChar*>("/InstallerConfiguration/configData/Attributes/Entry"), paths.get()));
  if (!entries) throw std::runtime_error("Could not evaluate the entry path");
  const xmlNodeSet* nodes = entries->nodesetval;
  // The node set may be null when nothing matches.
  for (int i = 0; nodes && i < nodes->nodeNr; ++i) {
    const xmlAttr* first = nodes->nodeTab[i]->properties;
    // Position decides, not the attributes' names: for the name "Port", an entry with the values
    // "Port" and "5432" gives "5432". An entry with fewer than two attributes is skipped. An empty
    // second value is returned as an empty string, which differs from none.
    if (!first || !first->next || textOf(first) != name) continue;
    return textOf(first->next);
  }
  return std::nullopt;
}

// Any occurrence within the name counts, so "KeyboardLayout" is held to be secret too: a harmless
// value may be kept from the log.
bool isSecretSetting(const std::string& name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "SAPWD" is the setup programs' own name for the administrator password.
  for (const char* word : {"password", "passwd", "pwd", "passphrase", "key", "secret", "credential", "token"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace Corvell
