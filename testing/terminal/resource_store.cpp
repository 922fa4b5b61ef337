/*
 * Keeps contents in memory under an id hashed from their bytes plus a type, within a limit per
 * content and one for the total. Adding looks for an existing entry first, and each real change to
 * the list renews the listing key and the time. Lookups return pointers into the entry vector, so
 * they hold only until an entry is next added or removed.
 */
#include "resource_store.h"

#include <QCryptographicHash>

#include <ctime>

namespace emterm {

ResourceStore::ResourceStore(std::size_t capacity, std::size_t largest)
    : capacity_(capacity), largest_(largest), key_(listing_key())
{
}

std::string ResourceStore::id_for(const std::uint8_t* data, std::size_t len)
{
    // fromRawData() wraps the caller's bytes without copying, which is enough as they are needed
    // only during the hash.
    QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), (int)len), QCryptographicHash::Md5);
    return digest.left(8).toHex().toUpper().toStdString();
}

ResourceStore::AddResult ResourceStore::add(std::int32_t type, std::int32_t flags, const std::uint8_t* data,
                                            std::size_t len, const Resource** out)
{
    if (len == 0)
        return kEmpty;
    std::string id = id_for(data, len);
    // Checked before the limits, so a content already kept is reported as known even when the
    // store is full.
    if (const Resource* known = find(id, type)) {
        if (out)
            *out = known;
        return kKnown;
    }
    // used_ never exceeds capacity_, so the subtraction cannot wrap, whereas adding len to used_
    // could. With capacity 100 and 90 used, 10 bytes fit and 11 do not.
    if (len > largest_ || len > capacity_ - used_)
        return kFull;
    entries_.push_back(Resource{id, type, flags, std::vector<std::uint8_t>(data, data + len)});
    used_ += len;
    changed();
    if (out)
        *out = &entries_.back();
    return kAdded;
}

const Resource* ResourceStore::find(const std::string& id, std::int32_t type) const
{
    for (const Resource& r : entries_) {
        if (r.id == id && (type == 0 || r.type == type))
            return &r;
    }
    return nullptr;
}

std::vector<const Resource*> ResourceStore::search(std::int32_t type) const
{
    std::vector<const Resource*> found;
    for (const Resource& r : entries_) {
        if (type == 0 || r.type == type)
            found.push_back(&r);
    }
    return found;
}

std::size_t ResourceStore::remove(const std::string& id)
{
    std::size_t dropped = 0;
    // The same content may be kept under several types, so the loop goes on after a match.
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->id == id) {
            used_ -= it->data.size();
            it = entries_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    // An unknown id leaves the key and the update time as they were.
    if (dropped)
        changed();
    return dropped;
}

std::string ResourceStore::listing_key() const
{
    std::string listing;
    // Order, type and flags all count towards the key. The separators keep neighbouring numbers
    // apart: type 1 with flags 12 reads differently from type 11 with flags 2.
    for (const Resource& r : entries_)
        listing += r.id + ':' + std::to_string(r.type) + ':' + std::to_string(r.flags) + ';';
    return id_for(reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size());
}

void ResourceStore::changed()
{
    key_ = listing_key();
    last_update_ = (std::uint64_t)std::time(nullptr);
}

}  // namespace emterm
