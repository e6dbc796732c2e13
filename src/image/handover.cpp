// Handing an image to another process by name: Detach turns the band store
// into a self-describing directory under a fresh name in the temporary
// folder; Attach adopts such a directory as an image's store.
//
// The hand-over itself is a rename, so no pixel is copied on one file
// system; across file systems the tree is copied and the source removed.
// What lies in the directory and how it is checked, moved and adopted is
// the band store's (store/handover_store.cpp); this file decides when, and
// what the image becomes.
#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "platform/names.h"
#include "platform/platform.h"
#include "store/store_internal.h"

namespace bbHandover {

std::string NewUuid()
{
    // A fresh generator for every name, seeded with a full block of entropy
    // rather than one 32-bit word.
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    std::mt19937 generator(seed);
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t word = generator();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = uint8_t(word >> (8 * k));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // variant 1 0
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 15]);
    }
    return text;
}

}  // namespace bbHandover

// ------------------------------------------------------------- the image

bool BitmapBuffer::Impl::MoveIntoStore()
{
    BitmapBuffer& b = m_image;
    if (!m_store.Create(bbStore::StorePrefix(BitmapBuffer::PID()), b.m_height, b.m_bytesPerRow, b.m_width,
                        short(BitsPerPixel(b.m_format)), b.m_format, short(b.m_resolution)))
        return false;
    FillZeroRows();
    for (unsigned row = 0; row < b.m_height; ++row) {
        if (!m_store.WriteRow(row, m_memory + size_t(row) * b.m_bytesPerRow)) {
            m_store.Close();
            return false;
        }
    }
    bbPlatform::GlobalFree(m_memory);
    m_memory = nullptr;
    m_zeroRows.clear();
    return true;
}

const char* BitmapBuffer::Impl::Detach()
{
    try {
        std::lock_guard<std::mutex> call(m_callMutex);
        Trace("@ BitmapBuffer::Detach start", nullptr);
        UpdatePreview();

        // An in-memory image moves into a store first. After a Detach its
        // block is gone and it has no open store, so a second Detach ends
        // below without touching the freed block.
        if (m_image.m_inMemory && m_memory) {
            {
                // The block goes: no call may be reading it in place.
                std::unique_lock<std::mutex> rows(m_rowMutex);
                WaitForInPlaceReaders(rows);
            }
            if (!MoveIntoStore())
                return nullptr;
        }

        // A save behind an earlier Unlock that failed closes the store now.
        if (!m_store.CheckSaves()) {
            ReportError("##err_read_temp_file##", nullptr);
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }

        // Rows never written travel as the white they read as.
        if (!m_store.FillUnwrittenRows())
            return nullptr;

        const std::string storePath = m_store.Release();

        // The hand-over directory is made at once, so no other process can
        // take the name between choosing and moving; the rename replaces it.
        std::string handover, candidate;
        for (int attempt = 0; attempt < 8 && handover.empty(); ++attempt) {
            candidate = bbPlatform::TempPath() + bbNames::kHandoverPrefix + bbHandover::NewUuid();
            if (bbPlatform::CreateDirectory(candidate))
                handover = candidate;
        }
        // The caller's text (freed with bbPlatform::FreeText), had before
        // the move so that nothing can fail once the directory is there.
        char* result = handover.empty() ? nullptr : bbPlatform::CopyText(handover);
        if (!handover.empty() && !result) {
            bbPlatform::RemoveDirectory(handover);
            ReportError("##err_no_memory##", nullptr);
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }
        if (!result || !bbStore::MoveDirectory(storePath, handover)) {
            bbPlatform::FreeText(result);
            if (!handover.empty())
                bbPlatform::RemoveTree(handover);  // our own fresh directory, or a partial copy
            ReportError("##err_rename_file##", ("From:" + storePath + " To:" + candidate).c_str());
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }
        // The files now belong to whoever holds the name. Nothing is left
        // at the old path (a copy removes its source once complete).
        if (!bbPlatform::FileExists(storePath))
            m_store.Forget();

        WritePreviewFile((handover + "/" + bbNames::kPreviewName).c_str());
        Trace("Temp file renamed to:", result);
        Trace("@ BitmapBuffer::Detach done", nullptr);
        return result;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

bool BitmapBuffer::Impl::Attach(const char* name)
{
    try {
        std::lock_guard<std::mutex> call(m_callMutex);
        Trace("@ BitmapBuffer::Attach start", nullptr);
        {
            std::unique_lock<std::mutex> rows(m_rowMutex);
            // An in-memory block about to go is not read in place meanwhile.
            WaitForInPlaceReaders(rows);
            // A row copy handed out before would be unlocked into rows of
            // the new geometry: nothing is adopted while one is out.
            if (!m_parts.empty()) {
                ReportError("##err_read_temp_file##", "rows are locked");
                Trace("@ BitmapBuffer::Attach done", nullptr);
                return false;
            }
            if (!m_store.Adopt(name, bbStore::StorePrefix(BitmapBuffer::PID())))
                return false;
            BitmapBuffer& b = m_image;
            // An in-memory image becomes a store-mode one: its block would
            // not fit the new geometry, and the store is where the pixels are.
            if (b.m_inMemory) {
                bbPlatform::GlobalFree(m_memory);
                m_memory = nullptr;
                m_zeroRows.clear();
                b.m_inMemory = false;
            }
            b.m_width = m_store.Width();
            b.m_height = m_store.Height();
            b.m_bytesPerRow = m_store.BytesPerRow();
            b.m_format = m_store.Format();
            b.m_resolution = int32_t(m_store.Resolution());
        }
        m_previewValid = false;
        Trace("@ BitmapBuffer::Attach done", nullptr);
        return true;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
}

const char* BitmapBuffer::Detach()
{
    if (m_impl)
        return m_impl->Detach();
    ReportError("##err_read_temp_file##", nullptr);
    return nullptr;
}

bool BitmapBuffer::Attach(const char* name)
{
    if (m_impl)
        return m_impl->Attach(name);
    ReportError("##err_no_memory##", nullptr);
    return false;
}
