// The one table of built-in container formats, indexed by ImageType code.
// A code without a built-in format is skipped by the detector and refused by
// the dispatch.
//
// A format is built in by its file under formats/ (a state type with its
// operations and an open, see image/format_kit.h) and its row here made by
// format_row; the detector's tables name its extensions and its place in
// the fallback order.
#include "image/format_table.h"

#include <iterator>
#include <string_view>

#include "formats/retro/bochs.h"
#include "formats/retro/chained_sparse.h"
#include "formats/retro/d88.h"
#include "formats/retro/dcp.h"
#include "formats/retro/dim.h"
#include "formats/retro/floppy_archive.h"
#include "formats/retro/imz.h"
#include "formats/retro/nfd.h"
#include "formats/retro/overlay.h"
#include "formats/retro/pc98_hdd.h"
#include "formats/retro/sector_index.h"
#include "formats/retro/simple_floppy.h"
#include "formats/vm/cowd.h"
#include "formats/vm/parallels.h"
#include "formats/vm/parallels_bundle.h"
#include "formats/vm/qcow.h"
#include "formats/vm/qcow2.h"
#include "formats/vm/vdi.h"
#include "formats/vm/vhd.h"
#include "formats/vm/vhdx.h"
#include "formats/vm/vmdk.h"

namespace rvx {

namespace {

constexpr ImageFormat kImageFormats[] = {
    format_row<kImageVmdk, VmdkState, open_vmdk>("VMDK"),
    format_row<kImageCowd3Base, CowdState, open_cowd<CowdKind::Split3Base>>("COWD3 base"),
    format_row<kImageCowd3Child, CowdState, open_cowd<CowdKind::Split3Child>>("COWD3 child"),
    format_row<kImageCowd1Base, CowdState, open_cowd<CowdKind::Single1Base>>("COWD1 base"),
    format_row<kImageCowd1Child, CowdState, open_cowd<CowdKind::Single1Child>>("COWD1 child"),
    format_row<kImageVhdx, VhdxState, open_vhdx>("VHDX"),
    format_row<kImageVhdDynamic, VhdDynamicState, open_vhd_dynamic>("VHD dynamic"),
    format_row<kImageVhdFixed, FlatImageState, open_vhd_fixed>("VHD fixed"),
    format_row<kImageParallels, ParallelsState, open_parallels>("Parallels"),
    format_row<kImageParallelsBundle, ParallelsBundleState, open_parallels_bundle>("Parallels bundle"),
    format_row<kImageBochs, BochsState, open_bochs>("Bochs"),
    format_row<kImageChainedSparse, ChainedSparseState, open_chained_sparse>("chained sparse"),
    format_row<kImageQcow, QcowState, open_qcow>("qcow"),
    format_row<kImageQcow2, Qcow2State, open_qcow2>("qcow2"),
    format_row<kImageVdi, VdiState, open_vdi>("VDI"),
    {.type = 15, .name = "unused"},
    format_row<kImageHdi, FlatImageState, open_hdd<kHdiContainer>>("HDI"),
    format_row<kImageThd, FlatImageState, open_hdd<kThdContainer>>("THD"),
    format_row<kImageNhd, FlatImageState, open_hdd<kNhdContainer>>("NHD"),
    format_row<kImageVhd100, FlatImageState, open_hdd<kVhd100Container>>("VHD1.00"),
    format_row<kImageRaw66M, FlatImageState, open_hdd<kRaw66MContainer>>("raw 66 MiB"),
    format_row<kImageSlh, FlatImageState, open_hdd<kSlhContainer>>("SLH"),
    format_row<kImageRawMiB, FlatImageState, open_hdd<kRawMiBContainer>>("raw MiB"),
    format_row<kImageFdi, FlatImageState, open_hdd<kFdiContainer>>("FDI"),
    format_row<kImageD88, D88State, open_d88>("D88"),
    format_row<kImageNfd0, FlatImageState, open_nfd<NfdRevision::R0>>("NFD r0"),
    format_row<kImageNfd1, FlatImageState, open_nfd<NfdRevision::R1>>("NFD r1"),
    format_row<kImageDcp, DcpState, open_dcp>("DCP"),
    format_row<kImageSectorIndex, SectorIndexState, open_sector_index>("sector index"),
    format_row<kImageFloppyArchive, FloppyArchiveState, open_floppy_archive>("floppy archive"),
    format_row<kImageImz, ImzState, open_imz>("IMZ"),
    format_row<kImageDim, DimState, open_dim>("DIM"),
    format_row<kImageSizedHeader, FlatImageState, open_hdd<kSizedHeaderContainer>>("sized header"),
    format_row<kImageRomDisk, FlatImageState, open_hdd<kRomDiskContainer>>("ROM disk"),
};

constexpr bool rows_in_type_order() {
  for (std::size_t i = 0; i < std::size(kImageFormats); ++i) {
    if (kImageFormats[i].type != static_cast<ImageType>(i)) return false;
  }
  return true;
}

static_assert(std::size(kImageFormats) == kImageTableSize, "one row per type code 0-33");
static_assert(rows_in_type_order(), "row i holds type code i");
static_assert(kImageFormats[15].ops == nullptr && kImageFormats[15].probe == nullptr, "type 15 is unused");

constexpr ImageFormat kFlatFormat = {
    .type = kImageFlat, .name = "flat", .ops = &kFlatImageOps, .probe = probe_geometry_sidecar};
constexpr ImageFormat kOverlayFormat = format_row<kImageOverlay, OverlayState, open_overlay>("overlay");

}  // namespace

using namespace std::string_view_literals;

// The magic bytes by which the formats recognise their files, as their
// decoders check them. A VHD keeps its footer in the last 512 bytes (511 in
// files of old producers) and a copy of it at the start of a dynamic image.
constexpr FormatSignature kSignatures[] = {
    {.type = kImageVmdk, .offset = 0, .bytes = "KDMV"sv},
    {.type = kImageVmdk, .offset = 0, .bytes = "# Disk DescriptorFile"sv},
    {.type = kImageCowd3Base, .offset = 0, .bytes = "COWD"sv},
    {.type = kImageVhdx, .offset = 0, .bytes = "vhdxfile"sv},
    {.type = kImageVhdFixed, .offset = 512, .from_end = true, .bytes = "conectix"sv},
    {.type = kImageVhdFixed, .offset = 511, .from_end = true, .bytes = "conectix"sv},
    {.type = kImageVhdDynamic, .offset = 0, .bytes = "conectix"sv},
    {.type = kImageParallels, .offset = 0, .bytes = "WithoutFreeSpace"sv},
    {.type = kImageParallels, .offset = 0, .bytes = "WithouFreSpacExt"sv},
    {.type = kImageBochs, .offset = 0, .bytes = "Bochs Virtual HD Image"sv},
    {.type = kImageChainedSparse, .offset = 0, .bytes = "\xCE\x8A\x46\x02"sv},
    {.type = kImageQcow2, .offset = 0, .bytes = "QFI\xFB"sv},
    {.type = kImageVdi, .offset = kVdiSignatureAt, .bytes = "\x7F\x10\xDA\xBE"sv},
    {.type = kImageNhd, .offset = 0, .bytes = "T98HDDIMAGE.R0\0"sv},
    {.type = kImageVhd100, .offset = 0, .bytes = "VHD1.00\0"sv},
    {.type = kImageSlh, .offset = 0, .bytes = "HDIM"sv},
    {.type = kImageNfd0, .offset = 0, .bytes = "T98FDDIMAGE.R"sv},
    {.type = kImageFloppyArchive, .offset = 0, .bytes = "FICT"sv},
    {.type = kImageOverlay, .offset = 0, .bytes = "NVT "sv},
};

std::span<const FormatSignature> format_signatures() { return kSignatures; }

const ImageFormat* image_format_for(ImageType type) {
  if (type >= 0 && type < kImageTableSize) return &kImageFormats[static_cast<std::size_t>(type)];
  if (type == kImageFlat) return &kFlatFormat;
  if (type == kImageOverlay) return &kOverlayFormat;
  return nullptr;
}

}  // namespace rvx
