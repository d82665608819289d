#ifndef VELMORA_RECONSTRUCTION_TEXTURE_RENDERER_HPP
#define VELMORA_RECONSTRUCTION_TEXTURE_RENDERER_HPP

// The texture page of the reconstructed mesh: one image that holds the key
// frames' colour images side by side in an N x N grid of tiles (shrunk when
// many are needed), plus 2 x 2 colour patches for faces painted from their
// vertex colours, into which each face's triangle is blended from the key
// frames that see it.
//
// Two images of equal size, 8-bit blue-green-red: the atlas, which holds
// only key-frame images, and the output page, which starts every pass
// (beginRender) as a copy of the atlas and receives the patches and the
// blended triangles. The output page is handed out as it is, not copied:
// the renderer moves on to another page instead of writing one that is
// held elsewhere, and keeps a few earlier pages to write again once they
// come free. The page's pixel size is fixed by the first image: N =
// meshTextureMaxSize / its longer side, N x N images of its size. When the
// tiles run out the grid doubles: the whole atlas shrinks into its top-left
// quadrant, every tile keeping its index, column and row, so texture
// coordinates keep pointing at the same content. Tiles are numbered in Z
// order of blocks of the first grid, so that the first (N / 2)^2 tiles of a
// grown grid lie where the tiles of the grid before it lay.
//
// Texture coordinates are (u, v) in [0, 1] with v counted upwards, as OBJ
// files expect. Points in a key frame's image are given as (x / width,
// 1 - y / height).
//
// Not thread-safe: used by the thread that runs the reconstruction.

#include "codegen/parameters.hpp"
#include "reconstruction/uv_mapper.hpp"

#include <velmora/bitmap.hpp>

#include <opencv2/core/mat.hpp>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace reconstruction {

class TextureRenderer {
public:
    using TexCoord = std::array<float, 2>;

    enum class ImageProblem { NONE, FORMAT, SIZE };

    virtual ~TextureRenderer();

    // Whether addKeyFrame takes the image: FORMAT for an empty image or one
    // of another format than those below, SIZE for a first image whose
    // longer side is not below meshTextureMaxSize; the description names the
    // format or the size.
    virtual ImageProblem checkImage(const velmora::Bitmap &image, std::string &description) const = 0;

    // Puts the key frame's colour image into a tile: a freed one (the last
    // freed first) or the next new one, growing the grid when none is left.
    // The first image lays out the page. 8-bit images with 1 (grey), 3
    // (red, green, blue) or 4 (red, green, blue, alpha) channels, or of the
    // formats BGR and BGRA, are accepted. Throws std::invalid_argument,
    // changing nothing, for an image that checkImage refuses (images come
    // from outside). An id that has a tile already gets the new one;
    // the former tile is not freed.
    virtual void addKeyFrame(int keyFrameId, const velmora::Bitmap &image) = 0;
    // Frees the key frame's tile for reuse; nothing for an id without one.
    virtual void removeKeyFrame(int keyFrameId) = 0;
    // The page coordinate of a point of the key frame's image; (0, 0) for id
    // 0. A non-zero id without a tile throws std::out_of_range.
    virtual TexCoord mapPoint(int keyFrameId, const std::array<float, 2> &point) const = 0;
    // Starts a pass: the output page becomes a copy of the atlas and the
    // colour patches start over.
    virtual void beginRender() = 0;
    // Grows the grid once when the free and unused tiles cannot hold `count`
    // more colour patches. Call before beginRender, after the first image.
    virtual void reserveColorPatches(int count) = 0;
    // Blends the target's triangle (its key frame and corners) on the output
    // page from the sources: each source's triangle, from the atlas (or from
    // its vertex colours when it uses them), warped onto the target's,
    // multiplied by its weight and summed (saturating). A source whose
    // triangle is empty on the page warns ("empty src rect") and leaves the
    // face as it was.
    virtual void renderFace(const UVMapper::Candidate &target, const std::vector<UVMapper::Candidate> &sources) = 0;
    // Writes the candidate's three vertex colours into the next free 2 x 2
    // cell of the output page and returns the page coordinates of the three
    // written pixels' centres. More patches than cells share the cell at (0,
    // 0).
    virtual std::array<TexCoord, 3> addColorPatch(const UVMapper::Candidate &candidate) = 0;
    // The output page; its content is valid until the next beginRender or
    // growth. Holders of a copy of the matrix header share its pixels: the
    // renderer never writes a page that anybody else holds, but goes on in
    // a page of its own (with the pixels so far), so a kept copy stays as
    // it was. Pages nobody holds any more are written again.
    virtual const cv::Mat &getTexture() const = 0;

    // Reads meshTextureMaxSize at each use; keeps the reference.
    static std::unique_ptr<TextureRenderer> create(const odometry::SlamParameters &parameters);
};

} // namespace reconstruction

#endif
