// Media types by file extension.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

class ContentTypeRecognizer {
public:
    virtual ~ContentTypeRecognizer() = default;
    virtual std::string ContentType(std::string_view key) const = 0;
};

// The built-in table: an empty key gives "", an unknown or missing extension "binary/octet-stream".
class ExtensionBasedContentTypeRecognizer final : public ContentTypeRecognizer {
public:
    std::string ContentType(std::string_view key) const override;
};

// The table's entry for an extension (without its dot), or empty.
std::string_view MediaTypeOfExtension(std::string_view ext);
size_t MediaTypeTableSize();

}  // namespace kiv
