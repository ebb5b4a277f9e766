// The image program converted from a processor configuration: the program
// written for the accepted processor shape, what it keeps of the processor's
// order and numbers, and one case per refusal.
#include "sabrel-genai-config/image_program.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/json/writer.h"

namespace sabrel::genai {
namespace {

using json::JsonValue;

// Wraps the list as the processor's transforms member, deserializes it and returns the transforms.
// A parse failure is recorded as a test failure and returns an empty list, so the test goes on and
// compares refusal text instead of stopping.
std::vector<ProcessorTransform> transforms(std::string_view list) {
  auto config = ProcessorConfig::deserialize(R"({"processor": {"transforms": )" + std::string(list) + "}}");
  EXPECT_TRUE(config) << list << ": " << config.error().to_string();
  return config ? std::move(config->processor.transforms) : std::vector<ProcessorTransform>{};
}

// Builds a whole configuration with an empty decoder and the given vision section. If parsing
// fails or no vision section comes out, the failure is recorded and a default GenAiVision is
// returned.
GenAiVision vision(std::string_view section) {
  auto config = GenAiConfig::from_json(R"({"model": {"decoder": {}, "vision": )" + std::string(section) + "}}");
  EXPECT_TRUE(config) << section << ": " << config.error().to_string();
  return config && config->model.vision ? *config->model.vision : GenAiVision{};
}

// Patch size 14 and merge size 2 agree with kPatch, and the input names equal the graph port
// names.
constexpr std::string_view kVision = R"({"patch_size": 14, "spatial_merge_size": 2,
    "inputs": {"pixel_values": "pixel_values", "image_grid_thw": "image_grid_thw"}})";

// The pixel port's float16 and the grid port's int64 are the dtypes that reappear in kOutputs.
const GraphPort kPixels{"pixel_values", "float16", {std::nullopt, 1176}};
const GraphPort kGrid{"image_grid_thw", "int64", {std::nullopt, 3}};

// The program as compact JSON, or the refusal text.
std::string program(std::string_view list, std::string_view section = kVision) {
  const auto t = transforms(list);
  auto p = synthesize_image_program(t, vision(section), kPixels, kGrid);
  // On success the program is written as compact JSON, so expected strings hold no spaces. On
  // failure the error is returned as the string itself, which is why refusal cases compare plain
  // text.
  return p ? json::write(JsonValue(std::move(*p))) : p.error();
}

// The five transforms of the accepted processor shape, which good_list places in this order.
constexpr std::string_view kDecode = R"({"operation": {"type": "ConvertRGB"}})";
constexpr std::string_view kResize =
    R"({"operation": {"type": "Resize", "attrs": {"width": 336, "height": 336, "smart_resize": 0}}})";
// 0.5 is exactly representable, so it is written back unchanged as 0.5.
constexpr std::string_view kRescale = R"({"operation": {"type": "Rescale", "attrs": {"rescale_factor": 0.5}}})";
// Integer and float entries are mixed; in the written program every entry is a float, so 0 reads
// 0.0 and 1 reads 1.0.
constexpr std::string_view kNormalize =
    R"({"operation": {"type": "Normalize", "attrs": {"mean": [0.5, 0.25, 0], "std": [1, 2.0, 0.125]}}})";
// These sizes match kVision, and changing either one triggers the mismatch refusals below.
constexpr std::string_view kPatch = R"({"operation": {"type": "PatchImage",
    "attrs": {"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2}}})";

// The list of the five accepted transforms with one of them replaced.
std::string list_with(std::string_view decode, std::string_view resize, std::string_view rescale,
                      std::string_view normalize, std::string_view patch) {
  std::string out = "[";
  for (std::string_view t : {decode, resize, rescale, normalize, patch}) {
    // An empty argument is skipped, which is how refusal cases drop exactly one transform.
    if (t.empty()) continue;
    // The size test holds once an entry follows the opening bracket, so commas go only between
    // entries.
    if (out.size() > 1) out += ", ";
    out += t;
  }
  return out + "]";
}

std::string good_list() { return list_with(kDecode, kResize, kRescale, kNormalize, kPatch); }

// The written form of each accepted transform: smart_resize 0 becomes mode "stretch", and
// PatchImage gains channels_first and flatten.
constexpr std::string_view kDecodeOp = R"({"op":"decode_rgb"})";
constexpr std::string_view kResizeOp = R"({"op":"resize","size":{"width":336,"height":336},"mode":"stretch"})";
constexpr std::string_view kRescaleOp = R"({"op":"rescale","scale":0.5})";
constexpr std::string_view kNormalizeOp = R"({"op":"normalize","mean":[0.5,0.25,0.0],"std":[1.0,2.0,0.125]})";
constexpr std::string_view kPatchOp =
    R"({"op":"patchify","patch_size":14,"temporal_patch_size":2,"merge_size":2,)"
    R"("channel_order":"channels_first","flatten":true})";
// Output names come from the vision section's inputs, and the dtypes come from kPixels and kGrid.
constexpr std::string_view kOutputs =
    R"("outputs":[{"name":"pixel_values","content":"pixels","dtype":"float16"},)"
    R"({"name":"image_grid_thw","content":"grid_dimensions","dtype":"int64"}]})";

// Joins the given op texts with commas into the transforms array, then appends the fixed outputs
// to give the whole expected program.
std::string expected(std::initializer_list<std::string_view> ops) {
  std::string out = R"({"image":{"transforms":[)";
  bool first = true;
  for (std::string_view op : ops) {
    if (!first) out += ",";
    first = false;
    out += op;
  }
  return out + "]," + std::string(kOutputs) + "}";
}

TEST(ImageProgram, TheAcceptedProcessorBecomesFiveTransformsAndTwoOutputs) {
  // Each of the five transforms maps to exactly one op, and their order is kept.
  EXPECT_EQ(program(good_list()), expected({kDecodeOp, kResizeOp, kRescaleOp, kNormalizeOp, kPatchOp}));
  // The processor's rescale factor as written (the rescale of 1/255).
  EXPECT_EQ(program(list_with(kDecode, kResize,
                              R"({"operation": {"type": "Rescale", "attrs": {"rescale_factor": 0.00392156862745098}}})",
                              kNormalize, kPatch)),
            expected({kDecodeOp, kResizeOp, R"({"op":"rescale","scale":0.00392156862745098})", kNormalizeOp, kPatchOp}));
}

// Three orders are checked: two decodes collapse to one at the first decode's place, a trailing
// decode stays trailing, and a repeated resize is emitted twice.
TEST(ImageProgram, KeepsTheProcessorOrderAndDecodesOnce) {
  // A DecodeImage with color space RGB is treated as the same decode as ConvertRGB.
  const std::string decode_image = R"({"operation": {"type": "DecodeImage", "attrs": {"color_space": "RGB"}}})";
  // Both decodes: one decode_rgb, where the first stands.
  EXPECT_EQ(program("[" + decode_image + ", " + std::string(kResize) + ", " + std::string(kDecode) + ", " +
                    std::string(kRescale) + ", " + std::string(kNormalize) + ", " + std::string(kPatch) + "]"),
            expected({kDecodeOp, kResizeOp, kRescaleOp, kNormalizeOp, kPatchOp}));
  // A decode placed last stays last; nothing is moved.
  EXPECT_EQ(program(list_with(kResize, kRescale, kNormalize, kPatch, kDecode)),
            expected({kResizeOp, kRescaleOp, kNormalizeOp, kPatchOp, kDecodeOp}));
  // A repeated resize is kept twice.
  EXPECT_EQ(program(list_with(kDecode, kResize, kResize, kRescale, std::string(kNormalize) + ", " + std::string(kPatch))),
            expected({kDecodeOp, kResizeOp, kResizeOp, kRescaleOp, kNormalizeOp, kPatchOp}));
}

TEST(ImageProgram, NumbersKeepTheirKinds) {
  // mean/std narrowed to 32-bit floats; beyond their range, null. Negative and
  // zero rescale factors pass; an integer factor becomes a float.
  const std::string narrowed = program(list_with(
      kDecode, R"({"operation": {"type": "Resize", "attrs": {"width": 4294967295, "height": 1, "smart_resize": 0}}})",
      R"({"operation": {"type": "Rescale", "attrs": {"rescale_factor": 255}}})",
      R"({"operation": {"type": "Normalize", "attrs": {"mean": [0.1, -2, 1e39], "std": []}}})", kPatch));
  // Width 4294967295, the largest u32, passes as written. The narrowed 0.1 reads back as
  // 0.10000000149011612 once written as a double, and an empty std list stays empty.
  EXPECT_EQ(narrowed,
            expected({kDecodeOp, R"({"op":"resize","size":{"width":4294967295,"height":1},"mode":"stretch"})",
                      R"({"op":"rescale","scale":255.0})",
                      R"({"op":"normalize","mean":[0.10000000149011612,-2.0,null],"std":[]})", kPatchOp}));
  // Each factor is spliced in as written and is expected back with ".0" appended, so -1 gives -1.0
  // and 0 gives 0.0.
  for (std::string_view factor : {"-1", "0"}) {
    const std::string rescale =
        R"({"operation": {"type": "Rescale", "attrs": {"rescale_factor": )" + std::string(factor) + "}}}";
    EXPECT_EQ(program(list_with(kDecode, kResize, rescale, kNormalize, kPatch)),
              expected({kDecodeOp, kResizeOp, R"({"op":"rescale","scale":)" + std::string(factor) + ".0}",
                        kNormalizeOp, kPatchOp}));
  }
  // Input names are used as written, leading blank included.
  const std::string spaced = program(good_list(), R"({"patch_size": 14, "spatial_merge_size": 2,
      "inputs": {"pixel_values": " pv", "image_grid_thw": "grid"}})");
  // Substring searches are used because only the output names differ from the accepted program.
  EXPECT_NE(spaced.find(R"({"name":" pv","content":"pixels")"), std::string::npos) << spaced;
  EXPECT_NE(spaced.find(R"({"name":"grid","content":"grid_dimensions")"), std::string::npos) << spaced;
}

// This and the next three helpers build the good list with one transform's attrs replaced by the
// given JSON text.
std::string resize(std::string_view attrs) {
  return list_with(kDecode, R"({"operation": {"type": "Resize", "attrs": )" + std::string(attrs) + "}}", kRescale,
                   kNormalize, kPatch);
}
std::string rescale(std::string_view attrs) {
  return list_with(kDecode, kResize, R"({"operation": {"type": "Rescale", "attrs": )" + std::string(attrs) + "}}",
                   kNormalize, kPatch);
}
std::string normalize(std::string_view attrs) {
  return list_with(kDecode, kResize, kRescale,
                   R"({"operation": {"type": "Normalize", "attrs": )" + std::string(attrs) + "}}", kPatch);
}
std::string patch(std::string_view attrs) {
  return list_with(kDecode, kResize, kRescale, kNormalize,
                   R"({"operation": {"type": "PatchImage", "attrs": )" + std::string(attrs) + "}}");
}

// Each case pairs a transform list and a vision section with the exact refusal text. The whole
// text is compared, so its wording is part of what is checked.
TEST(ImageProgram, EveryRefusalNamesTheFact) {
  struct Case {
    std::string list;
    std::string_view section;
    std::string_view text;
  };
  // A section with input names but neither size, which appears as None in the mismatch texts.
  constexpr std::string_view kNoSizes = R"({"inputs": {"pixel_values": "p", "image_grid_thw": "g"}})";
  // The first cases are missing operations, named by the op each would produce. A bad width comes
  // before a missing decode. Width and height must be positive integers; 0, absent, 224.0, -224
  // and "224" share one text, and 4294967296 gets "fits in u32". smart_resize accepts only integer
  // 0, while 1 has its own text. Patch size 4294967296 passes the attribute check and then fails
  // the match. Type matching is case sensitive, and a blank input name counts as absent.
  const Case cases[] = {
      {"[]", kVision, "processor transform program operation 'decode_rgb'"},
      {list_with("", kResize, kRescale, kNormalize, kPatch), kVision,
       "processor transform program operation 'decode_rgb'"},
      {list_with(kDecode, "", kRescale, kNormalize, kPatch), kVision, "processor transform program operation 'resize'"},
      {list_with(kDecode, kResize, "", kNormalize, kPatch), kVision, "processor transform program operation 'rescale'"},
      {list_with(kDecode, kResize, kRescale, "", kPatch), kVision,
       "processor transform program operation 'normalize'"},
      {list_with(kDecode, kResize, kRescale, kNormalize, ""), kVision,
       "processor transform program operation 'patchify'"},
      // A bad width is reported before the missing decode.
      {list_with("", R"({"operation": {"type": "Resize", "attrs": {"width": 0, "height": 8, "smart_resize": 0}}})",
                 kRescale, kNormalize, kPatch),
       kVision, "processor Resize.attrs.width"},
      {resize(R"({"height": 8, "smart_resize": 0})"), kVision, "processor Resize.attrs.width"},
      {resize(R"({"width": 224.0, "height": 8, "smart_resize": 0})"), kVision, "processor Resize.attrs.width"},
      {resize(R"({"width": -224, "height": 8, "smart_resize": 0})"), kVision, "processor Resize.attrs.width"},
      {resize(R"({"width": "224", "height": 8, "smart_resize": 0})"), kVision, "processor Resize.attrs.width"},
      {resize(R"({"width": 4294967296, "height": 8, "smart_resize": 0})"), kVision,
       "processor Resize.attrs.width fits in u32"},
      {resize(R"({"width": 8, "height": 0, "smart_resize": 0})"), kVision, "processor Resize.attrs.height"},
      {resize(R"({"width": 8, "height": 4294967296, "smart_resize": 0})"), kVision,
       "processor Resize.attrs.height fits in u32"},
      {resize(R"({"width": 8, "height": 8})"), kVision,
       "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
      {resize(R"({"width": 8, "height": 8, "smart_resize": false})"), kVision,
       "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
      {resize(R"({"width": 8, "height": 8, "smart_resize": true})"), kVision,
       "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
      {resize(R"({"width": 8, "height": 8, "smart_resize": 0.0})"), kVision,
       "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
      {resize(R"({"width": 8, "height": 8, "smart_resize": 2})"), kVision,
       "processor Resize.attrs.smart_resize must be the numeric flag 0 or 1"},
      {resize(R"({"width": 8, "height": 8, "smart_resize": 1})"), kVision,
       "processor Resize.attrs.smart_resize=false; smart resize is not representable by the runtime's "
       "stretch/crop/pad resize modes"},
      {rescale("{}"), kVision, "processor Rescale.attrs.rescale_factor"},
      {rescale(R"({"rescale_factor": "0.5"})"), kVision, "processor Rescale.attrs.rescale_factor"},
      {normalize(R"({"std": [1, 1, 1]})"), kVision, "processor Normalize.attrs.mean"},
      {normalize(R"({"mean": 0.5, "std": [1, 1, 1]})"), kVision, "processor Normalize.attrs.mean"},
      {normalize(R"({"mean": [0.5, "0.5", 0.5], "std": [1, 1, 1]})"), kVision, "processor Normalize.attrs.mean"},
      {normalize(R"({"mean": [0.5, 0.5, 0.5], "std": [1, null, 1]})"), kVision, "processor Normalize.attrs.std"},
      {patch(R"({"temporal_patch_size": 2, "merge_size": 2})"), kVision, "processor PatchImage.attrs.patch_size"},
      {patch(R"({"patch_size": 0, "temporal_patch_size": 2, "merge_size": 2})"), kVision,
       "processor PatchImage.attrs.patch_size"},
      {patch(R"({"patch_size": 14, "temporal_patch_size": 2.0, "merge_size": 2})"), kVision,
       "processor PatchImage.attrs.temporal_patch_size"},
      {patch(R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": -2})"), kVision,
       "processor PatchImage.attrs.merge_size"},
      {patch(R"({"patch_size": 16, "temporal_patch_size": 2, "merge_size": 2})"), kVision,
       "processor PatchImage patch_size (16) must match model.vision.patch_size (Some(14))"},
      {patch(R"({"patch_size": 4294967296, "temporal_patch_size": 2, "merge_size": 2})"), kVision,
       "processor PatchImage patch_size (4294967296) must match model.vision.patch_size (Some(14))"},
      {patch(R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2})"), kNoSizes,
       "processor PatchImage patch_size (14) must match model.vision.patch_size (None)"},
      {patch(R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 4})"), kVision,
       "processor PatchImage merge_size (4) must match model.vision.spatial_merge_size (Some(2))"},
      {patch(R"({"patch_size": 14, "temporal_patch_size": 2, "merge_size": 2})"),
       R"({"patch_size": 14, "inputs": {"pixel_values": "p", "image_grid_thw": "g"}})",
       "processor PatchImage merge_size (2) must match model.vision.spatial_merge_size (None)"},
      {list_with(kDecode, R"({"operation": {"type": "resize"}})", kRescale, kNormalize, kPatch), kVision,
       "processor operation 'resize' has no typed compatibility mapping"},
      {list_with(kDecode, R"({"operation": {"type": "CenterCrop", "attrs": {"size": 224}}})", kRescale, kNormalize,
                 kPatch),
       kVision, "processor operation 'CenterCrop' has no typed compatibility mapping"},
      {good_list(), R"({"patch_size": 14, "spatial_merge_size": 2, "inputs": {"image_grid_thw": "g"}})",
       "model.vision.inputs.pixel_values"},
      {good_list(), R"({"patch_size": 14, "spatial_merge_size": 2,
                       "inputs": {"pixel_values": " \t ", "image_grid_thw": "g"}})",
       "model.vision.inputs.pixel_values"},
      {good_list(), R"({"patch_size": 14, "spatial_merge_size": 2,
                       "inputs": {"pixel_values": "p", "image_grid_thw": ""}})",
       "model.vision.inputs.image_grid_thw"},
  };
  // On failure the list and section are printed, so the failing case can be found among the many.
  for (const Case& c : cases) EXPECT_EQ(program(c.list, c.section), c.text) << c.list << " / " << c.section;
}

}  // namespace
}  // namespace sabrel::genai
