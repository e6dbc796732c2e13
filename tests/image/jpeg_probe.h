// A small libjpeg decoder for the tests: what a JPEG says about itself
// (size, components, sampling, density, quantisation tables) and its pixels.
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace bbTest {

// Decodes a JPEG held in memory with libjpeg and returns its header facts and its pixels as one
// plain value. ProbeJpeg fills the JpegInfo in stages, header first and rows last, and sets ok
// only after the last stage. A fatal libjpeg error goes through ProbeExit, which jumps back into
// ProbeJpeg, where the decoder is destroyed. ReadWholeFile supplies the bytes when the JPEG lies
// on disk.
struct JpegInfo {
    bool ok = false;
    unsigned width = 0, height = 0;
    int components = 0;
    int hSamp[3] = {0, 0, 0}, vSamp[3] = {0, 0, 0};
    int quantSlot[3] = {-1, -1, -1};
    int densityUnit = -1;
    unsigned xDensity = 0, yDensity = 0;
    bool haveTable[2] = {false, false};
    unsigned tables[2][64] = {};  // natural order
    bool jfif = false;
    std::vector<uint8_t> pixels;  // decoded rows, components bytes per pixel
};

namespace detail {
// mgr has to stay the first member: libjpeg keeps only a pointer to it, and ProbeExit casts that
// pointer back to the whole struct to reach jump.
struct ProbeError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};
inline void ProbeExit(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<ProbeError*>(cinfo->err)->jump, 1); }
inline void ProbeQuiet(j_common_ptr) {}
}  // namespace detail

// Decodes `bytes`; ok is false when libjpeg refuses them.
inline JpegInfo ProbeJpeg(const std::vector<uint8_t>& bytes)
{
    JpegInfo info;
    if (bytes.empty())
        return info;
    // Static storage keeps both objects defined after the longjmp. It also makes them shared, so
    // two calls must not overlap.
    static detail::ProbeError err;
    static jpeg_decompress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = detail::ProbeExit;
    err.mgr.output_message = detail::ProbeQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        info.ok = false;
        return info;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, const_cast<unsigned char*>(bytes.data()), (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    info.width = cinfo.image_width;
    info.height = cinfo.image_height;
    info.components = cinfo.num_components;
    for (int c = 0; c < cinfo.num_components && c < 3; ++c) {
        info.hSamp[c] = cinfo.comp_info[c].h_samp_factor;
        info.vSamp[c] = cinfo.comp_info[c].v_samp_factor;
        info.quantSlot[c] = cinfo.comp_info[c].quant_tbl_no;
    }
    info.jfif = cinfo.saw_JFIF_marker;
    info.densityUnit = cinfo.density_unit;
    info.xDensity = cinfo.X_density;
    info.yDensity = cinfo.Y_density;
    for (int t = 0; t < 2; ++t) {
        if (cinfo.quant_tbl_ptrs[t]) {
            info.haveTable[t] = true;
            for (int i = 0; i < 64; ++i)
                info.tables[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
        }
    }
    jpeg_start_decompress(&cinfo);
    const size_t row = size_t(cinfo.output_width) * cinfo.output_components;
    info.pixels.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        // Rows are packed without padding: at 16 pixels of one component, scanline 3 starts at
        // byte 48.
        JSAMPROW p = info.pixels.data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    info.ok = true;
    return info;
}

// A file that cannot be opened reads as an empty vector, which ProbeJpeg answers with ok false.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bbTest
