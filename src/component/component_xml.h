// Reader of the component description file (cp*.xml beside the host program,
// root element qar_package): display name and description in several
// languages, the new firmware version and the software key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rapidxml {
template <class Ch>
class xml_node;
template <class Ch>
class xml_document;
}  // namespace rapidxml

namespace qxsrv {

// Largest description file that is read (64 MiB, inclusive).
inline constexpr size_t kMaxComponentXmlSize = 0x4000000;
inline constexpr const char* kDefaultLanguage = "en";

class ComponentXML {
 public:
  using Node = rapidxml::xml_node<char>;

  ComponentXML();
  ~ComponentXML();
  ComponentXML(const ComponentXML&) = delete;
  ComponentXML& operator=(const ComponentXML&) = delete;

  // Finds the description file in the host program's directory and loads it.
  bool Initialize();
  // The same in a given directory.
  bool InitializeIn(const std::string& directory);
  // Reads and parses one file; a reader loads at most one file.
  bool Load(const std::string& path);

  std::string Name() const;
  std::string Description() const;
  std::string Version() const;
  std::string SoftwareKeyName() const;
  std::string SoftwareKeyExpectedPath() const;

  Node* GetTranslationNode(Node* parent, const char* name) const;
  Node* GetTranslatedChildNode(Node* node, const std::string& translationName) const;

  void SetLanguage(const std::string& lang) { language = lang; }
  bool Loaded() const { return root != nullptr; }

 private:
  std::string TranslatedText(const char* field) const;
  Node* SoftwareKey() const;

  std::vector<uint8_t> text;  // the whole file and two zero bytes; parsed in place
  std::unique_ptr<rapidxml::xml_document<char>> document;
  Node* root = nullptr;
  std::string language = kDefaultLanguage;
};

// The text of an element: its own value, or the CDATA section that is its
// first child when the value is empty. Empty for a null element and for text
// that is not valid UTF-8.
std::string ElementText(const rapidxml::xml_node<char>* node);

}  // namespace qxsrv
