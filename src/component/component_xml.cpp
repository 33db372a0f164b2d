/*
 * Finds a component description file in a directory, trying cp*.xml before any *.xml and taking
 * the first name FindFiles returns. It reads the file whole, parses it in place with rapidxml and
 * keeps the first node as root if that node is named qar_package. Name and Description pick a
 * <field>_xlate child by its lang attribute, the current language first and then "en"; Version,
 * SoftwareKeyName and SoftwareKeyExpectedPath read fixed paths under the root. Until a load
 * succeeds, root is null and every accessor returns an empty string.
 */
#include "component/component_xml.h"

#include <rapidxml/rapidxml.hpp>

#include <cstring>

#include "platform/platform.h"
#include "support/debug_log.h"
#include "support/find_files.h"
#include "support/text.h"

namespace qxsrv {

namespace {

// Copies before checking, so text with any invalid byte becomes wholly empty rather than cut
// short.
std::string Utf8OrEmpty(const char* data, size_t size) {
  std::string s(data, size);
  return IsValidUtf8(s) ? s : std::string();
}

std::string AttributeText(const ComponentXML::Node* node, const char* attribute) {
  if (node == nullptr) return {};
  auto* a = node->first_attribute(attribute);
  if (a == nullptr) return {};
  return Utf8OrEmpty(a->value(), a->value_size());
}

// Only elements are matched, and a missing lang attribute never matches. The comparison is exact
// and case-sensitive, so lang="EN" does not match "en".
bool HasLang(const ComponentXML::Node* node, const std::string& lang) {
  if (node->type() != rapidxml::node_element) return false;
  auto* a = node->first_attribute("lang");
  return a != nullptr && std::string(a->value(), a->value_size()) == lang;
}

}  // namespace

std::string ElementText(const rapidxml::xml_node<char>* node) {
  if (node == nullptr) return {};
  if (node->value_size() > 0) return Utf8OrEmpty(node->value(), node->value_size());
  auto* child = node->first_node();
  if (child != nullptr && child->type() == rapidxml::node_cdata) {
    return Utf8OrEmpty(child->value(), child->value_size());
  }
  return {};
}

ComponentXML::ComponentXML() : document(std::make_unique<rapidxml::xml_document<char>>()) {}

ComponentXML::~ComponentXML() = default;

bool ComponentXML::Initialize() { return InitializeIn(platform::ExecutableDirectory()); }

bool ComponentXML::InitializeIn(const std::string& directory) {
  language = kDefaultLanguage;
  std::vector<std::string> found = FindFiles(platform::JoinPath(directory, "cp*.xml"));
  if (found.empty()) found = FindFiles(platform::JoinPath(directory, "*.xml"));
  if (found.empty()) {
    DEBUG_LOG(2, "ComponentXML::Initialize: Can't find component XML file\n");
    return false;
  }
  return Load(found.front());
}

bool ComponentXML::Load(const std::string& path) {
  // text is filled before parsing, so a file that failed to parse or had the wrong root still
  // blocks any later Load on this reader.
  if (!text.empty()) {
    DEBUG_LOG(2, "ComponentXML::Load: XML already loaded\n");
    return false;
  }
  std::vector<uint8_t> bytes;
  platform::ReadStatus status = platform::ReadWholeFile(path, bytes, kMaxComponentXmlSize, 2);
  // An empty file yields only the two appended zero bytes, hence the <= 2 test.
  if (status != platform::ReadStatus::Ok || bytes.size() <= 2) {
    DEBUG_LOG(2, "ComponentXML::Load: Can't read file: %s\n", path.c_str());
    return false;
  }
  text = std::move(bytes);
  DEBUG_LOG(10, "ComponentXML::Load: Read %s\n", path.c_str());
  try {
    // Parsing writes terminators into text and leaves every node's name and value pointing into
    // it, so text must not change or be freed while the document is in use.
    document->parse<0>(reinterpret_cast<char*>(text.data()));
  } catch (const rapidxml::parse_error& e) {
    DEBUG_LOG(2, "ComponentXML::Load: Invalid XML: %s\n", e.what());
    document->clear();
    return false;
  }
  Node* first = document->first_node();
  // strcmp can be used on name() because parsing in place zero-terminates names.
  if (first == nullptr || std::strcmp(first->name(), "qar_package") != 0) {
    DEBUG_LOG(2, "ComponentXML::Load: Not a qar_package: %s\n", path.c_str());
    root = nullptr;
    return false;
  }
  root = first;
  return true;
}

ComponentXML::Node* ComponentXML::GetTranslationNode(Node* parent, const char* fieldName) const {
  Node* node = parent ? parent->first_node(fieldName) : nullptr;
  if (node == nullptr) {
    DEBUG_LOG(2, "ComponentXML::GetTranslationNode: Can't find %s\n", fieldName);
  }
  return node;
}

ComponentXML::Node* ComponentXML::GetTranslatedChildNode(Node* node, const std::string& translationName) const {
  if (node == nullptr) return nullptr;
  // The walk starts at the first correctly named child and then visits every
  // following sibling, whatever its name.
  auto walk = [&](const std::string& lang) -> Node* {
    for (Node* n = node->first_node(translationName.c_str()); n != nullptr; n = n->next_sibling()) {
      if (HasLang(n, lang)) return n;
    }
    return nullptr;
  };
  Node* found = nullptr;
  // Example: with language "de" the children are searched for lang="de", then for lang="en"; with
  // "en" only one walk runs.
  if (language != kDefaultLanguage) found = walk(language);
  if (found == nullptr) found = walk(kDefaultLanguage);
  if (found == nullptr) {
    DEBUG_LOG(2, "ComponentXML::GetTranslatedChildNode: Can't find %s\n", translationName.c_str());
  }
  return found;
}

std::string ComponentXML::TranslatedText(const char* field) const {
  if (root == nullptr) return {};
  Node* node = GetTranslationNode(root, field);
  if (node == nullptr) return {};
  // For field "name" this reads <name> under the root and then that element's <name_xlate> child
  // in the chosen language.
  return ElementText(GetTranslatedChildNode(node, std::string(field) + "_xlate"));
}

std::string ComponentXML::Name() const { return TranslatedText("name"); }

std::string ComponentXML::Description() const { return TranslatedText("description"); }

std::string ComponentXML::Version() const {
  return root ? AttributeText(root->first_node("version"), "value") : std::string();
}

// Follows the first sw_keys, its first sw_keys_and and that one's first sw_key; any missing step
// gives null.
ComponentXML::Node* ComponentXML::SoftwareKey() const {
  Node* keys = root ? root->first_node("sw_keys") : nullptr;
  Node* all = keys ? keys->first_node("sw_keys_and") : nullptr;
  return all ? all->first_node("sw_key") : nullptr;
}

std::string ComponentXML::SoftwareKeyName() const { return AttributeText(SoftwareKey(), "name"); }

std::string ComponentXML::SoftwareKeyExpectedPath() const {
  Node* key = SoftwareKey();
  return key ? ElementText(key->first_node("sw_key_expectedpath")) : std::string();
}

}  // namespace qxsrv
