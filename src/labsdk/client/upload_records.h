// The platform's records of image pushes, the organisation's images and
// lab files.
#pragma once

#include <map>

#include "labsdk/client/records.h"

namespace client {

// One blob the client declares when it starts a push, carried in PushStart.Blobs. All three fields
// are always written.
struct PushBlobDecl {
    std::string Digest;  // algorithm:hex
    std::int64_t Size = 0;
    std::string MediaType;
    static constexpr auto fields() {
        return std::tuple{field("digest", &PushBlobDecl::Digest), field("size", &PushBlobDecl::Size),
                          field("media_type", &PushBlobDecl::MediaType)};
    }
};

// The request of a new push.
struct PushStart {
    // Name and repo are left out of the JSON when empty. Tag, manifest digest, media type, blobs
    // and client are always written, even when empty.
    std::string Name, Repo, Tag, ManifestDigest, MediaType;
    List<PushBlobDecl> Blobs;
    std::string Client;  // program/version os/arch
    static constexpr auto fields() {
        return std::tuple{
            field("name", &PushStart::Name, kOmitEmpty),
            field("repo", &PushStart::Repo, kOmitEmpty),
            field("tag", &PushStart::Tag),
            field("manifest_digest", &PushStart::ManifestDigest),
            field("media_type", &PushStart::MediaType),
            field("blobs", &PushStart::Blobs),
            field("client", &PushStart::Client),
        };
    }
};

// The checksum of one upload part. Its MD5 is Base64, unlike the algorithm:hex form used for blob
// digests.
struct PartSum {
    std::int64_t Number = 0;  // from 1
    std::string MD5;          // standard Base64 of the part's MD5 digest
    static constexpr auto fields() {
        return std::tuple{field("number", &PartSum::Number), field("md5", &PartSum::MD5)};
    }
};

// One finished part: its number paired with the ETag the object store gave for it.
struct PartETag {
    std::int64_t Number = 0;
    std::string ETag;  // exactly as the object store returned it
    static constexpr auto fields() {
        return std::tuple{field("number", &PartETag::Number), field("etag", &PartETag::ETag)};
    }
};

// The platform's state of one blob in a push. Size, parts, part size and parts done are dropped
// from the JSON when zero or empty, so a blob may carry only digest and state.
struct PushBlob {
    std::string Digest, State;
    std::int64_t Size = 0, Parts = 0, PartSize = 0;
    List<PartETag> PartsDone;
    static constexpr auto fields() {
        return std::tuple{
            field("digest", &PushBlob::Digest),
            field("state", &PushBlob::State),
            field("size", &PushBlob::Size, kOmitEmpty),
            field("parts", &PushBlob::Parts, kOmitEmpty),
            field("part_size", &PushBlob::PartSize, kOmitEmpty),
            field("parts_done", &PushBlob::PartsDone, kOmitEmpty),
        };
    }
};

// A push as the platform reports it. Every field except push and expires_at is left out when
// empty. CreatedAt and LastActivityAt are optional, so their absence is kept apart from a zero
// time, while ExpiresAt is always written.
struct Push {
    std::string ID;  // "push": begins "p_"
    std::string Org, Name, Tag, ManifestDigest;
    std::int64_t DeclaredBytes = 0;
    std::string State, Code, FailedStep, Detail, Client, PushedBy;
    std::optional<Time> CreatedAt, LastActivityAt;
    Time ExpiresAt;
    List<PushBlob> Blobs;
    static constexpr auto fields() {
        return std::tuple{
            field("push", &Push::ID),
            field("org", &Push::Org, kOmitEmpty),
            field("name", &Push::Name, kOmitEmpty),
            field("tag", &Push::Tag, kOmitEmpty),
            field("manifest_digest", &Push::ManifestDigest, kOmitEmpty),
            field("declared_bytes", &Push::DeclaredBytes, kOmitEmpty),
            field("state", &Push::State, kOmitEmpty),
            field("code", &Push::Code, kOmitEmpty),
            field("failed_step", &Push::FailedStep, kOmitEmpty),
            field("detail", &Push::Detail, kOmitEmpty),
            field("client", &Push::Client, kOmitEmpty),
            field("pushed_by", &Push::PushedBy, kOmitEmpty),
            field("created_at", &Push::CreatedAt, kOmitEmpty),
            field("last_activity_at", &Push::LastActivityAt, kOmitEmpty),
            field("expires_at", &Push::ExpiresAt),
            field("blobs", &Push::Blobs, kOmitEmpty),
        };
    }
};

// A signed address for the upload part with the given Number.
struct SignedURL {
    std::int64_t Number = 0;
    std::string URL;
    std::map<std::string, std::string> Headers;  // what the PUT must carry
    static constexpr auto fields() {
        return std::tuple{field("number", &SignedURL::Number), field("url", &SignedURL::URL),
                          field("headers", &SignedURL::Headers)};
    }
};

// One image the organisation holds. Every field is always written, and PushedAt is optional, so an
// image without a push time carries none.
struct OrgImage {
    std::string Name, Tag, Digest;
    std::int64_t SizeBytes = 0, OwnBytes = 0;
    std::string Base;
    bool RebuildRequired = false, Rejected = false;
    std::string PushedBy;
    std::optional<Time> PushedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &OrgImage::Name),
            field("tag", &OrgImage::Tag),
            field("digest", &OrgImage::Digest),
            field("size_bytes", &OrgImage::SizeBytes),
            field("own_bytes", &OrgImage::OwnBytes),
            field("base", &OrgImage::Base),
            field("rebuild_required", &OrgImage::RebuildRequired),
            field("rejected", &OrgImage::Rejected),
            field("pushed_by", &OrgImage::PushedBy),
            field("pushed_at", &OrgImage::PushedAt),
        };
    }
};

// The image count and own bytes, each beside its limit.
struct ImageQuota {
    std::int64_t Count = 0, CountLimit = 0, OwnBytes = 0, BytesLimit = 0;
    static constexpr auto fields() {
        return std::tuple{field("count", &ImageQuota::Count), field("count_limit", &ImageQuota::CountLimit),
                          field("own_bytes", &ImageQuota::OwnBytes), field("bytes_limit", &ImageQuota::BytesLimit)};
    }
};

// The day's pushes and bytes, each beside its limit, laid out like ImageQuota.
struct PushesToday {
    std::int64_t Pushes = 0, PushesLimit = 0, Bytes = 0, BytesLimit = 0;
    static constexpr auto fields() {
        return std::tuple{field("pushes", &PushesToday::Pushes), field("pushes_limit", &PushesToday::PushesLimit),
                          field("bytes", &PushesToday::Bytes), field("bytes_limit", &PushesToday::BytesLimit)};
    }
};

// The answer of the image listing: the images together with the quota and today's totals.
struct OrgImages {
    List<OrgImage> Images;
    ImageQuota Quota;
    PushesToday Today;
    static constexpr auto fields() {
        return std::tuple{field("images", &OrgImages::Images), field("quota", &OrgImages::Quota),
                          field("today", &OrgImages::Today)};
    }
};

// Pushes the platform refused on one day with one code.
struct PushRefusal {
    // Day is kept as text and is not parsed into a Time.
    std::string Day, Code;
    std::int64_t Count = 0;
    static constexpr auto fields() {
        return std::tuple{field("day", &PushRefusal::Day), field("code", &PushRefusal::Code),
                          field("count", &PushRefusal::Count)};
    }
};

// Pushes and refusal counts side by side. Both lists are written even when empty.
struct PushLedger {
    List<Push> Pushes;
    List<PushRefusal> Refusals;
    static constexpr auto fields() {
        return std::tuple{field("pushes", &PushLedger::Pushes), field("refusals", &PushLedger::Refusals)};
    }
};

// One lab file, with every field always written.
struct LabFile {
    std::string Name;
    std::int64_t Size = 0;
    std::string State, UploadedBy;
    Time CreatedAt;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &LabFile::Name),
            field("size", &LabFile::Size),
            field("state", &LabFile::State),
            field("uploaded_by", &LabFile::UploadedBy),
            field("created_at", &LabFile::CreatedAt),
        };
    }
};

struct LabFiles {
    List<LabFile> Files;
    // UsedBytes and MaxBytes are written even when zero.
    std::int64_t UsedBytes = 0, MaxBytes = 0;
    bool Available = false;  // does the platform store lab files at all
    static constexpr auto fields() {
        return std::tuple{field("files", &LabFiles::Files), field("used_bytes", &LabFiles::UsedBytes),
                          field("max_bytes", &LabFiles::MaxBytes), field("available", &LabFiles::Available)};
    }
};

// The request that starts a lab file upload. part_size and parts are dropped when zero, so a
// request may carry only name and size.
struct LabFileUpload {
    std::string Name;
    std::int64_t Size = 0, PartSize = 0, Parts = 0;
    static constexpr auto fields() {
        return std::tuple{
            field("name", &LabFileUpload::Name),
            field("size", &LabFileUpload::Size),
            field("part_size", &LabFileUpload::PartSize, kOmitEmpty),
            field("parts", &LabFileUpload::Parts, kOmitEmpty),
        };
    }
};

// One signed part address. The JSON key of the part number is "n", not "number" as in SignedURL.
struct LabFilePartURL {
    std::int64_t N = 0;  // the part number
    std::string URL;
    std::int64_t Size = 0;  // the part's exact length
    static constexpr auto fields() {
        return std::tuple{field("n", &LabFilePartURL::N), field("url", &LabFilePartURL::URL),
                          field("size", &LabFilePartURL::Size)};
    }
};

// A download address, with its lifetime given by ExpiresIn.
struct FileLink {
    std::string URL;  // a short-lived download address
    std::int64_t ExpiresIn = 0;
    static constexpr auto fields() {
        return std::tuple{field("url", &FileLink::URL), field("expires_in", &FileLink::ExpiresIn)};
    }
};

}  // namespace client
