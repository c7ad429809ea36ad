"""_parse_cif_text: the CIF reader's record, its errors and its limits."""

import os
import pathlib

import pytest

import velkarinth._core as core

LIMITS = (1 << 20, 16, 10000, 10000)
DATASETS = pathlib.Path(
    os.environ.get("VELKARINTH_DATASETS_DIR", pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "datasets"))

CORUNDUM_LIKE = """data_Fe2O3(alpha)
_cell_length_a 5.0356(1)
_cell_length_b 5.0356
_cell_length_c 13.7489(3)
_cell_angle_alpha 90
_cell_angle_beta 90
_cell_angle_gamma 120
_symmetry_space_group_name_H-M 'R -3 c :H'
loop_ _atom_site_label _atom_site_type_symbol _atom_site_fract_x _atom_site_fract_y _atom_site_fract_z
_atom_site_occupancy _atom_site_B_iso_or_equiv
Fe1 Fe3+ 0 0 0.35530(2) 1 0.3
O1 O2- 0.3059(3) 0 0.25 ? 0.4
loop_ _atom_site_aniso_label _atom_site_aniso_B_11 _atom_site_aniso_B_22 _atom_site_aniso_B_33
_atom_site_aniso_B_23 _atom_site_aniso_B_13 _atom_site_aniso_B_12
Fe1 0.3(1) 0.3 0.35 0 0 0.15
"""


def parse(text, source_name=None, block=None, strict=False, limits=LIMITS):
    return core._parse_cif_text(text, source_name, block, strict, *limits)


def test_record_shape_and_key_order():
    record, block, names = parse(CORUNDUM_LIKE, source_name="hematite.cif")
    assert list(record) == ["format_version", "structure_id", "name", "cell", "cell_standard_uncertainties",
                            "operations", "sites", "source", "diagnostics", "metadata"]
    assert record["format_version"] == 1
    assert record["structure_id"] == "Fe2O3_alpha"
    assert record["name"] == "Fe2O3(alpha)"
    assert record["cell"] == [5.0356, 5.0356, 13.7489, 90.0, 90.0, 120.0]
    assert record["cell_standard_uncertainties"][1:4] == [None, pytest.approx(0.0003), None]
    assert len(record["operations"]) == 36
    identity = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert {"rotation": identity, "translation": [(0, 1), (0, 1), (0, 1)]} in record["operations"]
    assert {"rotation": identity, "translation": [(2, 3), (1, 3), (1, 3)]} in record["operations"]
    assert list(record["operations"][0]) == ["rotation", "translation"]
    assert block == "Fe2O3(alpha)" == record["source"]["block_name"]
    assert names == ["Fe2O3(alpha)"]
    assert record["source"] == {"format": "CIF", "block_name": "Fe2O3(alpha)", "backend": core.NATIVE_CIF_BACKEND,
                                "backend_version": core.NATIVE_CIF_BACKEND_VERSION, "source_name": "hematite.cif"}
    assert list(record["metadata"]) == ["space_group_hm", "symmetry_source"]
    assert record["metadata"]["symmetry_source"] == "hermann_mauguin"

    fe, o = record["sites"]
    assert list(fe) == ["site_id", "source_label", "type_symbol", "element_symbol", "fractional_xyz", "occupancy",
                        "u_iso_angstrom2", "anisotropic_displacement", "charge", "isotope", "disorder_group",
                        "fractional_xyz_standard_uncertainty", "occupancy_standard_uncertainty",
                        "u_iso_standard_uncertainty"]
    assert fe["charge"] == 3 and o["charge"] == -2 and fe["isotope"] is None
    assert fe["u_iso_angstrom2"] == pytest.approx(0.3 / 78.95683520871486, rel=1e-15)
    aniso = fe["anisotropic_displacement"]
    assert list(aniso) == ["u_cif_angstrom2", "source_convention", "standard_uncertainty"]
    assert aniso["source_convention"] == "B_cif"
    assert aniso["u_cif_angstrom2"][2] == pytest.approx(0.35 / 78.95683520871486, rel=1e-15)
    assert aniso["standard_uncertainty"][0] == pytest.approx(0.1 / 78.95683520871486, rel=1e-15)
    assert aniso["standard_uncertainty"][1] is None
    assert o["anisotropic_displacement"] is None
    assert o["fractional_xyz_standard_uncertainty"] == [pytest.approx(0.0003), None, None]
    assert o["occupancy"] == 1.0

    assert record["diagnostics"] == [{"severity": "warning", "code": "unknown_cif_value",
                                      "message": "unknown CIF value for _atom_site_occupancy",
                                      "tag": "_atom_site_occupancy", "row": 1}]
    assert list(record["diagnostics"][0]) == ["severity", "code", "message", "tag", "row"]


def test_source_name_none_and_block_names():
    text = CORUNDUM_LIKE + "data_second\n_x 1\n"
    record, block, names = parse(text)
    assert record["source"]["source_name"] is None
    assert names == ["Fe2O3(alpha)", "second"]
    assert record["diagnostics"][0]["code"] == "multiple_blocks_first_selected"
    with pytest.raises(ValueError, match="^multi-block CIF requires an explicit block in strict mode$"):
        parse(text, strict=True)
    with pytest.raises(ValueError, match='^CIF block "SECOND" was not found$'):
        parse(text, block="SECOND")


def test_errors_and_limits():
    with pytest.raises(ValueError, match="^all CIF read limits must be positive$"):
        parse(CORUNDUM_LIKE, limits=(0, 1, 1, 1))
    with pytest.raises(OverflowError):
        parse(CORUNDUM_LIKE, limits=(-1, 1, 1, 1))
    with pytest.raises(TypeError):
        core._parse_cif_text(CORUNDUM_LIKE, None, None, 1, *LIMITS)
    size = len(CORUNDUM_LIKE.encode())
    with pytest.raises(ValueError, match=f"^CIF input exceeds max_bytes: {size} > {size - 1}$"):
        parse(CORUNDUM_LIKE, limits=(size - 1, 16, 10000, 10000))
    with pytest.raises(ValueError, match="^invalid CIF syntax at line 2: tag is missing its value$"):
        parse("data_x\n_cell_length_a\n")


def test_unsupported_kinds():
    text = CORUNDUM_LIKE + "_atom_site_moment_label Fe1\n"
    with pytest.raises(NotImplementedError, match="^magnetic CIF features are not supported: _atom_site_moment_label$"):
        parse(text, strict=True)
    record, _, _ = parse(text)
    assert record["diagnostics"][0]["code"] == "unsupported_magnetic_features"


def test_strict_clean_read_has_no_diagnostics():
    cif = DATASETS / "iucr-qarr-1g" / "ZnO.cif"
    if not cif.exists():
        pytest.skip(f"shared dataset {cif} is absent")
    record, block, _ = parse(cif.read_text(), strict=True)
    assert block == "9008877"
    assert record["diagnostics"] == []
    assert record["metadata"]["symmetry_source"] == "explicit_operations"
    assert [s["element_symbol"] for s in record["sites"]] == ["Zn", "O"]


# Published CIFs of ../shared/cif-corpus, read in place, by what they use.
CORPUS = DATASETS.parent / "cif-corpus"
SETTING_SYMBOL_FILES = [
    "crystals__Br.cif", "crystals__Ga.cif", "crystals__I.cif", "crystals__P.cif", "crystals__FeAs.cif",
    "crystals__Np.cif", "crystals__crystals_tests_data_issue5_MgSiO3.cif", "codtools__9001201-then-quenched.cif",
    "codtools__2001826-with-vrf-text.cif", "codtools__9010753-C-D-bond.cif", "codtools__AMCSD_2023-11-12_08254.cif",
    "codtools__cod2_9002548.cif",
]
# A number, origin choice or axes beside operations or a Hall symbol of another setting of that number.
SETTING_OF_NUMBER_FILES = [
    "crystals__As.cif", "crystals__Ge.cif", "crystals__Pu-gamma.cif", "crystals__Sb.cif", "crystals__Si.cif",
    "crystals__Sn-alpha.cif", "crystals__Sn-beta.cif", "crystals__diamond.cif", "codtools__1000002-test-hall.cif",
    "codtools__1000002-test-hm.cif", "codtools__1518798.cif", "codtools__4001780.cif", "codtools__9009872.cif",
    "codtools__cod2_1000002a.cif", "codtools__polymers_3000024.cif", "codtools__polymers_7051424.cif",
    "codtools__spacegroup-builder_cif_2002248.cif", "codtools__spacegroup-builder_cif_2310225.cif",
    "parsnip__zeolite_gismondine.cif",
]
# The only symmetry, and the setting it names.
ONLY_SYMMETRY_FILES = {
    "codtools__4063196-short-H-M.cif": "-P 2yab",  # P 21/a with number 14
    "codtools__1000055-unrecognised-spacegroup.cif": "-P 4 2 3",  # P m 3 m
    "diffpy__nosites.cif": "-F 4 2 3",  # Fm3m
    "codtools__2104634-new-symop-tags-no-SG.cif": "-P 2yn",  # +X,+Y,+Z and three more
}
# Cubic (I 2 3) and tetragonal (I -4 2 m) cells, and the edges their groups tie.
ROUNDED_CELL_FILES = {"codtools__4300013.cif": 3, "codtools__4300015.cif": 3, "codtools__4300056.cif": 2}
LABEL_FILES = [
    "codtools__AMCSD_2023-11-12_01790.cif", "codtools__AMCSD_2023-11-12_06878.cif",
    "codtools__AMCSD_2023-11-12_08253.cif", "codtools__AMCSD_2023-11-12_08254.cif",
    "codtools__AMCSD_2023-11-12_08340.cif", "codtools__AMCSD_2023-11-12_13164.cif",
    "codtools__AMCSD_2023-11-12_19907.cif", "codtools__cod1_9002544.cif", "codtools__cod2_9002548.cif",
    "codtools__9009261-unrecognised-chemical-type.cif", "codtools__cif_distances_unknown-elements.cif",
]


def corpus_text(name):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"CIF corpus file {path} is absent")
    return path.read_text(encoding="utf-8", errors="replace")


def operation_set(operations):
    return {(tuple(map(tuple, op["rotation"])), tuple(op["translation"])) for op in operations}


def codes(record):
    return [d["code"] for d in record["diagnostics"]]


@pytest.mark.parametrize("name", SETTING_SYMBOL_FILES)
def test_corpus_setting_symbols_give_their_setting(name):
    record, _, _ = parse(corpus_text(name))
    assert "conflicting_space_group_definition" not in codes(record)
    named = core._space_group_by_symbol(record["metadata"]["space_group_hm"])
    assert operation_set(record["operations"]) == operation_set(named["operations"])


@pytest.mark.parametrize("name", SETTING_SYMBOL_FILES + SETTING_OF_NUMBER_FILES)
def test_corpus_agreeing_definitions_are_no_conflict(name):
    text = corpus_text(name)
    record, _, _ = parse(text)
    assert "conflicting_space_group_definition" not in codes(record)
    try:
        parse(text, strict=True)
    except ValueError as error:
        assert "space-group definitions disagree" not in str(error)


@pytest.mark.parametrize("name", sorted(ONLY_SYMMETRY_FILES))
def test_corpus_only_symmetry_reads_in_its_setting(name):
    record, _, _ = parse(corpus_text(name))
    expected = core._space_group_from_hall_symbol(ONLY_SYMMETRY_FILES[name])
    assert operation_set(record["operations"]) == operation_set(expected)
    assert not [d for d in record["diagnostics"] if "space_group" in d["code"]]


@pytest.mark.parametrize("name", sorted(ROUNDED_CELL_FILES))
def test_corpus_rounded_cells_are_adjusted(name):
    text = corpus_text(name)
    for strict in (False, True):
        record, _, _ = parse(text, strict=strict)
        assert codes(record).count("cell_adjusted_to_symmetry") == 1
        a, b, c, alpha, beta, gamma = record["cell"]
        assert len({a, b, c}) == 4 - ROUNDED_CELL_FILES[name]
        assert (alpha, beta, gamma) == (90.0, 90.0, 90.0)


def test_corpus_empty_anisotropic_rows_leave_sites_isotropic():
    text = corpus_text("dans__ZnO.cif")
    record, _, _ = parse(text)
    assert codes(record).count("empty_anisotropic_row_ignored") == 2
    assert [(s["element_symbol"], s["anisotropic_displacement"]) for s in record["sites"]] == [("Zn", None), ("O", None)]
    with pytest.raises(ValueError, match="^required CIF value for _atom_site_aniso_u_11 is missing$"):
        parse(text, strict=True)


@pytest.mark.parametrize("name", LABEL_FILES)
def test_corpus_sites_without_an_element_are_skipped(name):
    text = corpus_text(name)
    record, _, _ = parse(text)
    skipped = [d["message"] for d in record["diagnostics"] if d["code"] == "skipped_invalid_atom_site"]
    assert skipped and all("invalid atom type symbol" in message for message in skipped)
    # Every site read is one the X-ray tables know.
    for site in record["sites"]:
        assert core.xray_scattering_species_metadata(site["element_symbol"]) is not None, site["element_symbol"]
    with pytest.raises(ValueError, match="invalid atom type symbol"):
        parse(text, strict=True)
