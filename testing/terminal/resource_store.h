// The files a terminal keeps: backgrounds, styles, documents, photos and
// advertisements, each under its id and resource type.
#ifndef TAVRO_TERMINAL_RESOURCE_STORE_H
#define TAVRO_TERMINAL_RESOURCE_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace emterm {

struct Resource {
    std::string id;
    std::int32_t type = 0;
    std::int32_t flags = 0;
    std::vector<std::uint8_t> data;
};

// Not thread-safe; the terminal guards it.
class ResourceStore {
public:
    enum AddResult { kAdded, kKnown, kFull, kEmpty };

    // capacity: all contents together; largest: one content.
    explicit ResourceStore(std::size_t capacity = 64u << 20, std::size_t largest = 0x1F0000);

    // The id of a content: the first 8 bytes of its MD5 digest as 16
    // upper-case hexadecimal digits, as the SDK derives it.
    static std::string id_for(const std::uint8_t* data, std::size_t len);

    // Keeps the content under its id and type (above 0); a content already kept under
    // that type is found again (kKnown, its flags unchanged). `out` gets the
    // stored entry on kAdded and kKnown.
    AddResult add(std::int32_t type, std::int32_t flags, const std::uint8_t* data, std::size_t len,
                  const Resource** out = nullptr);
    // The entry of this id and type; type 0 finds the first of any type.
    const Resource* find(const std::string& id, std::int32_t type) const;
    // Entries of one type in the order they were added; 0 gives all.
    std::vector<const Resource*> search(std::int32_t type) const;
    // Drops the id under every type; the number of entries dropped.
    std::size_t remove(const std::string& id);

    const std::vector<Resource>& entries() const { return entries_; }
    // Changes with every change of the list: the id rule over the listing.
    const std::string& key() const { return key_; }
    // Seconds since 1970 of the last change (0 before the first one).
    std::uint64_t last_update() const { return last_update_; }

private:
    std::string listing_key() const;
    void changed();

    std::size_t capacity_;
    std::size_t largest_;
    std::size_t used_ = 0;
    std::vector<Resource> entries_;
    std::string key_;  // after entries_: made from them
    std::uint64_t last_update_ = 0;
};

}  // namespace emterm

#endif
