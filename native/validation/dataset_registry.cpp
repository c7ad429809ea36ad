// The nine external reference datasets, in registry order. Digests are the
// SHA-256 of the published files; download locations are raw files of the
// tutorial repositories at pinned commits. No copy of the Echidna LaB6,
// ceria round-robin, NIST SRM 660c and LANL nickel files with the pinned
// names and sizes was found, so their digests, download locations, landing
// pages and citations are left empty and those entries are not pinned.
#include "validation/dataset.hpp"

namespace velkarinth::validation {
namespace {

// The commit hash in the path keeps the served bytes fixed, which is what lets the digests below
// stay valid. The same hash is repeated in kGsasTutorialsTree and in gsas_tutorials_citation, so
// the three change together, along with the digests and sizes. There is no trailing slash because
// file() inserts one.
constexpr std::string_view kGsasTutorials =
    "https://raw.githubusercontent.com/AdvancedPhotonSource/GSAS-II-tutorials/e1e260108e8881663e3c2ebfbba59d712220f6ca";
// Landing page for people, at the same commit as the raw base. It goes into source_url, while the
// raw base is used only to build file locations.
constexpr std::string_view kGsasTutorialsTree =
    "https://github.com/AdvancedPhotonSource/GSAS-II-tutorials/tree/e1e260108e8881663e3c2ebfbba59d712220f6ca";
// Base for the two round-robin entries, joined only in qarr_files. Its hash also appears in
// kQarrTutorialsTree and in the text of kQarrCitation.
constexpr std::string_view kQarrTutorials =
    "https://raw.githubusercontent.com/EdgarGF93/gsasii_tutorials/d21dc623438c381414a5aef81c09dd786c1f8ed7";
constexpr std::string_view kQarrTutorialsTree =
    "https://github.com/EdgarGF93/gsasii_tutorials/tree/d21dc623438c381414a5aef81c09dd786c1f8ed7";

constexpr std::string_view kGsasTutorialLicence =
    "External tutorial data from the official GSAS-II tutorial repository of the Advanced Photon Source, which "
    "publishes it, fetched at a pinned commit. Files are not redistributed.";
constexpr std::string_view kQarrLicence =
    "External IUCr round-robin data; fetched from a commit-pinned public mirror. COD-derived CIF headers identify "
    "their structural data as public domain/CC0.";
// Shared by samples 1g and 1h. dataset() takes the citation as an owning string, so each use wraps
// this view in std::string.
constexpr std::string_view kQarrCitation =
    "EdgarGF93/gsasii_tutorials, GitHub repository, commit d21dc623438c381414a5aef81c09dd786c1f8ed7: copies of the "
    "IUCr CPD Quantitative Phase Analysis Round Robin measurements; I. C. Madsen, N. V. Y. Scarlett, "
    "L. M. D. Cranswick and T. Lwin, Outcomes of the International Union of Crystallography Commission on Powder "
    "Diffraction Round Robin on Quantitative Phase Analysis: samples 1a to 1h, J. Appl. Cryst. 34 (2001) 409-426, "
    "doi:10.1107/S0021889801007476.";

// The folder is printed as given, so callers pass the readable form: "TOF Calibration/data" with a
// plain space here, but "TOF%20Calibration/data" in the download base.
std::string gsas_tutorials_citation(std::string_view folder) {
  return "AdvancedPhotonSource/GSAS-II-tutorials, GitHub repository, commit e1e260108e8881663e3c2ebfbba59d712220f6ca, "
         "folder " +
         std::string(folder) + ".";
}

// `location` is the file's URL below `base`, percent-encoded.
ExternalValidationFile file(std::string_view filename, std::string_view sha256, std::uint64_t size_bytes,
                            std::string_view base, std::string_view location) {
  // The locations member is a list, filled here with a single URL. The base "B" and the location
  // "cif/ZnO.cif" give "B/cif/ZnO.cif"; nothing is encoded or normalised, so both parts must
  // already be valid in a URL.
  return ExternalValidationFile{std::string(filename), std::string(sha256),
                                {std::string(base) + "/" + std::string(location)}, size_bytes};
}

// A file whose digest and download location are not known in this build.
ExternalValidationFile unpinned_file(std::string_view filename, std::uint64_t size_bytes) {
  // Digest and location list stay empty while the expected size is kept. Entries built from such
  // files are wrapped in unpinned(), so that the flag agrees with the missing digests.
  return ExternalValidationFile{std::string(filename), {}, {}, size_bytes};
}

// Category and holdout_flag are neighbours of the same integer type, so swapping them at a call
// would compile without complaint. The strings come in as views and are copied, which leaves the
// record independent of its arguments.
ValidationDataset dataset(std::string_view id, std::string_view title, std::string_view source_url,
                          std::string citation, std::string_view license_note, std::uint8_t category,
                          std::uint8_t holdout_flag, std::vector<ExternalValidationFile> files) {
  // Positional initialisation: the order has to follow the member order of ValidationDataset,
  // where the files come before the category, unlike in the parameter list. The closing true marks
  // the entry as pinned until unpinned() clears it.
  return ValidationDataset{std::string(id),    std::string(title),        std::string(source_url),
                           std::move(citation), std::string(license_note), std::move(files),
                           category,           holdout_flag,               true};
}

// Takes the record by value, so the temporary from dataset() is altered and handed back without
// touching anything the caller still holds.
ValidationDataset unpinned(ValidationDataset entry) {
  entry.pinned = false;
  return entry;
}

// Samples 1g and 1h differ only in the measured pattern; the three structures and the instrument
// file are common, so a changed digest here affects both entries. The size 145'020 is applied to
// either pattern, so a pattern of another length would need its own size argument.
std::vector<ExternalValidationFile> qarr_files(std::string_view pattern, std::string_view pattern_sha256) {
  // The pattern name serves twice, as local file name and as last URL segment: "cpd-1g.prn" is
  // fetched from "diff_data/cpd-1g.prn". The joined string is a temporary, which is fine because
  // file() copies it before returning.
  return {
      file(pattern, pattern_sha256, 145'020, kQarrTutorials, "diff_data/" + std::string(pattern)),
      file("Al2O3.cif", "bc8b07c4e27fdb9df562c7b72d181a05394df20274a56b7e1ef50f6ec2c85709", 3'288, kQarrTutorials,
           "cif/Al2O3.cif"),
      file("CaF2.cif", "b55fd04a3e344f73d4ece983da412056d04874b8ada7dfd4ecb93118e7905cd9", 4'361, kQarrTutorials,
           "cif/CaF2.cif"),
      file("ZnO.cif", "021db20c9bdabcfd63bc794367fae3536197425ca5826d63541b2417e47d3c1a", 2'142, kQarrTutorials,
           "cif/ZnO.cif"),
      file("cuka.instprm", "aef315a10622fdb1afae5b264d43e7f9dcc053aba80aa3d9fa05067146922a08", 215, kQarrTutorials,
           "cuka.instprm"),
  };
}

}  // namespace

// Builds a fresh list on each call, which the caller owns. Entries 1, 4, 7 and 8 are unpinned and
// the other five are pinned. The id and pattern name of entry 1 are repeated as constants in the
// Echidna header, so a rename has to be made in both places.
std::vector<ValidationDataset> validation_datasets() {
  // These three bases are owning strings that live until the return, so the views passed to file()
  // stay valid during each call.
  const std::string sucrose = std::string(kGsasTutorials) + "/LeBail/data";
  const std::string pbso4 = std::string(kGsasTutorials) + "/PythonScript/data";
  // The space in the folder name is already encoded, because file() joins its parts verbatim.
  const std::string powgen = std::string(kGsasTutorials) + "/TOF%20Calibration/data";
  std::vector<ValidationDataset> registry;
  // Matches the number of entries, so no push_back has to move the records already stored.
  registry.reserve(9);
  // 1
  registry.push_back(unpinned(dataset(
      "ansto-echidna-lab6-cw-neutron", "ANSTO Echidna LaB6 constant-wavelength neutron calibration pattern", "", "",
      "External ANSTO calibration data from an immutable Zenodo record; the record declares Creative Commons "
      "Attribution 4.0. Files are not redistributed.",
      0, 0, {unpinned_file("ECH0034258_LaB6.xyd", 112'390), unpinned_file("ECH0034258_LaB6.cif", 112'390)})));
  // 2
  registry.push_back(dataset(
      "aps-sucrose-11bmb", "APS 11-BM sucrose Le Bail tutorial pattern", kGsasTutorialsTree,
      gsas_tutorials_citation("LeBail/data"), kGsasTutorialLicence, 0, 0,
      {file("11bmb_8716.fxye", "0971eebded2fdc6d8ae81a228325b2075ac45f6605da67468750e16ec23ecadd", 1'725'515, sucrose,
            "11bmb_8716.fxye"),
       file("11bmb_8716.prm", "ef606d5620cc8c8d9e7b712e1ba6113c9628e83f085835a2d477d4cd4d0d312c", 1'134, sucrose,
            "11bmb_8716.prm")}));
  // 3
  registry.push_back(dataset(
      "gsasii-pbso4-cw", "GSAS-II PbSO4 combined constant-wavelength refinement tutorial", kGsasTutorialsTree,
      gsas_tutorials_citation("PythonScript/data"), kGsasTutorialLicence, 0, 0,
      {file("PBSO4.XRA", "ca2da02fc7e17d2fc912de22a979f8101ba6140f2e8104f9d3aa64f030ca58bb", 49'445, pbso4,
            "PBSO4.XRA"),
       file("PBSO4.CWN", "59462ba6d7c72c9800b0b6bf41903f9933ed5ac5adab101d27022d5d25cf18ba", 24'190, pbso4,
            "PBSO4.CWN"),
       file("PbSO4-Wyckoff.cif", "9bc19d0995561afd78a5f0563599c032751621da994e36c7570b4f515d9f0e2f", 1'516, pbso4,
            "PbSO4-Wyckoff.cif"),
       file("INST_XRY.PRM", "e59413059bc3b12a51f1c6eebc5d581470320d05a31f11a41dbb32e16d1d16b9", 794, pbso4,
            "INST_XRY.PRM"),
       file("inst_d1a.prm", "a1031174a9b509f889377752f5c095a1dad49a25fb0a72c057f184f7b321fcea", 971, pbso4,
            "inst_d1a.prm")}));
  // 4
  registry.push_back(unpinned(dataset(
      "iucr-ceria-size-strain-round-robin", "IUCr ceria size/strain round-robin laboratory X-ray pair", "", "",
      "The IUCr-sponsored round-robin page explicitly offers the original measurements for download but states no "
      "redistribution license. Files are therefore checksum-pinned external inputs and are not redistributed.",
      2, 0,
      {unpinned_file("langfsh1.xy", 93'567), unpinned_file("langfsh2.xy", 40'017),
       unpinned_file("langfsh3.xy", 49'992), unpinned_file("langfbr1.xy", 46'846),
       unpinned_file("langfbr2.xy", 20'071), unpinned_file("langfbr3.xy", 20'171)})));
  // 5, 6
  registry.push_back(dataset("iucr-qarr-1g", "IUCr Quantitative Phase Analysis Round Robin sample 1g",
                             kQarrTutorialsTree, std::string(kQarrCitation), kQarrLicence, 0, 0,
                             qarr_files("cpd-1g.prn",
                                        "afd16d03c8742abf315ab5f94585a6e540ab5c2e2c6df6917ac8dbf6be69d990")));
  // The only entry with a nonzero holdout flag. It also has category 2 where sample 1g has 0,
  // although both share citation, licence note and four of their five files.
  registry.push_back(dataset("iucr-qarr-1h", "IUCr Quantitative Phase Analysis Round Robin sample 1h holdout",
                             kQarrTutorialsTree, std::string(kQarrCitation), kQarrLicence, 2, 1,
                             qarr_files("cpd-1h.prn",
                                        "0c36af18d7a341f03f4d8f24972608791351c45c951c431dd93fb54eb8e56da3")));
  // 7
  registry.push_back(unpinned(dataset(
      "nist-srm660c-lab6-xray", "NIST SRM 660c LaB6 line-position and line-shape certification scans", "", "",
      "Public NIST certification data under the NIST open-data license; the original archive is checksum-pinned and "
      "is not redistributed.",
      1, 0, {unpinned_file("srm_660c_cifs_20201029_081700.zip", 1'719'632)})));
  // 8
  registry.push_back(unpinned(dataset(
      "lanl-nickel-tof", "LANL nickel time-of-flight powder refinement tutorial", "", "",
      "Official GSAS/EXPGUI example data fetched from immutable APS Subversion revision 1253. The tutorial grants "
      "public copying and use with its authorship notice; files are not redistributed.",
      0, 0, {unpinned_file("nickel.raw", 168'346), unpinned_file("inst_tof.prm", 8'610)})));
  // 9
  registry.push_back(dataset(
      "powgen-lab6-tof-calibration", "POWGEN NIST LaB6 time-of-flight calibration tutorial", kGsasTutorialsTree,
      gsas_tutorials_citation("TOF Calibration/data"), kGsasTutorialLicence, 0, 0,
      {file("PG3_17541.gsa", "ff7a408451e75d23e828ab2bb35a061a53517ff3430331bffeed21fcbc87d69c", 539'682, powgen,
            "PG3_17541.gsa"),
       file("PGHR_60-2015A.prm", "1a098c260555d27642ab0501708c5d9058c5836fb201dec5bc7ab9880cea1cb8", 7'295, powgen,
            "PGHR_60-2015A.prm")}));
  return registry;
}

}  // namespace velkarinth::validation
