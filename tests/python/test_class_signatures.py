"""Every analysis class reports its constructor's text signature, exactly as
documented (the interpreter parses it for inspect.signature and help), with
an empty docstring; module functions likewise. Classes not built yet are
listed in the skip reason."""
import inspect

import pytest

SIGNATURES = {
    "PyAlignPrincipalAxisPlan": "(selection, mass=False)",
    "PyAtomicCorrPlan": '(selection, reference="topology", lag_mode=None, max_lag=None, memory_budget_bytes=None, '
                        'multi_tau_m=None, multi_tau_levels=None)',
    "PyBondAngleDistributionPlan": "(selection, bins, degrees=True)",
    "PyBondLengthDistributionPlan": "(selection, bins, r_max)",
    "PyBondiFfvPlan": "(selection, bondi_scale=None, probe_radius=None, seed=None, ninsert_per_nm3=None, "
                      "length_scale=None)",
    "PyBundlePlan": "(top_selection, bottom_selection, n_axes, kink_selection=None, use_z_reference=False, "
                    "mass_weighted=True, length_scale=None)",
    "PyChainRgPlan": "(selection)",
    "PyContourLengthPlan": "(selection)",
    "PyCountInVoxelPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyDensityMapPlan": '(selection, average="z", bin=0.25, n1=None, n2=None, xmin=None, xmax=None, unit="nm-3", '
                        'length_scale=None)',
    "PyDensityPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyDsspPlan": "(selection)",
    "PyEndToEndPlan": "(selection)",
    "PyEquipartitionPlan": '(selection, group_by="resid", velocity_scale=None, length_scale=None, group_types=None)',
    "PyFreeVolumePlan": "(selection, center_selection, box_unit=None, region_size=None, probe_radius=None, "
                        "shift=None, length_scale=None)",
    "PyH2OrderPlan": '(oxygen_indices, hydrogen1_indices, hydrogen2_indices, charges, axis="z", bin=0.25, '
                     'n_slices=None, length_scale=None)',
    "PyHbondPlan": "(donors, acceptors, dist_cutoff, hydrogens=None, angle_cutoff=None)",
    "PyHelixOrientPlan": "(ca_selection, sidechain_selection=None, incremental=False, length_scale=None)",
    "PyHelixPlan": "(selection, fit=True, check_each_frame=False, residue_start=None, residue_end=None, "
                   "length_scale=None)",
    "PyHydOrderPlan": '(selection, axis="z", bin=1.0, tblock=1, sgang1=None, sgang2=None, length_scale=None)',
    "PyMdmatPlan": "(selection, truncate=1.5, include_contacts=False, include_frames=False, length_scale=None)",
    "PyMolSurfPlan": '(selection, algorithm="sasa", probe_radius=0.0, n_sphere_points=64, radii=None)',
    "PyMsdPlan": '(selection, group_by="resid", axis=None, length_scale=None, frame_decimation=None, '
                 'dt_decimation=None, time_binning=None, group_types=None, lag_mode=None, max_lag=None, '
                 'memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)',
    "PyMultiPuckerPlan": '(selection, bins=10, mode="legacy", range_max=None, normalize=True)',
    "PyPairDistPlan": '(sel_a, sel_b, bins, r_max, pbc="orthorhombic")',
    "PyPersistenceLengthPlan": "(selection)",
    "PyPotentialPlan": '(selection, charges, axis="z", bin=0.25, n_slices=None, center_selection=None, '
                       'symmetrize=False, correct=False, discard_start=0, discard_end=0, length_scale=None)',
    "PyRamaPlan": "(selection, range360=False)",
    "PyRdfPlan": '(sel_a, sel_b, bins, r_max, pbc="orthorhombic")',
    "PyRotationMatrixPlan": '(selection, reference="topology", mass=False)',
    "PySOrientPlan": "(solute_selection, atom1_indices, atom2_indices, atom3_indices, r_min=0.0, r_max=0.5, "
                     "cbin=0.02, rbin=0.02, use_com=False, use_vector23=False, r_profile_max=None, "
                     "length_scale=None)",
    "PySaltBridgePlan": '(selection, charges, group_by="atom", truncate=None, contact_cutoff=None, '
                        'length_scale=None)',
    "PySpolPlan": "(solute_selection, atom1_indices, atom2_indices, atom3_indices, charges, r_min=0.0, r_max=0.32, "
                  "bin=0.01, use_com=False, reference_atom=0, direction_atoms=None, refdip=0.0, r_hist_max=None, "
                  "length_scale=None, molecule_atoms=None, molecule_offsets=None)",
    "PySuperposePlan": '(selection, reference="topology", mass=False, norotate=False)',
    "PySurfPlan": '(selection, algorithm="bbox", probe_radius=1.4, n_sphere_points=64, radii=None)',
    "PyTorsionDiffusionPlan": "(selection)",
    "PyVanHovePlan": "(selection, r_bin=0.1, r_max=10.0, length_scale=None, max_lag=None, sqrt_time_bin=None, "
                     "scale_to_average_box=True, remove_pbc_jumps=True, time_scale=None)",
    "PyVelocityAutoCorrPlan": "(selection, normalize=False, include_zero=False, lag_mode=None, max_lag=None, "
                              "memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)",
    "PyVolmapPlan": "(selection, center_selection, box_unit, region_size, shift=None, length_scale=None)",
    "PyWaveletPlan": '(sel_a, sel_b, mass_weighted=False, pbc="none")',
    "PyXcorrPlan": '(sel_a, sel_b, reference="topology", mass_weighted=False, lag_mode=None, max_lag=None, '
                   'memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)',
    # the transport, docking and ion classes
    "PyRandomizeIonsPlan": "(selection, seed=None, around=None, by=0.0, overlap=0.0, noimage=False, "
                           "max_attempts=1000)",
    "PyNmrIredPlan": '(pairs, order=2, length_scale=0.1, pbc="none", corr_mode="tensor", return_corr=True)',
    "PyIonPairCorrelationPlan": '(selection, rclust_cat, rclust_ani, group_by="resid", cation_type=0, anion_type=1, '
                                'max_cluster=10, length_scale=None, group_types=None, lag_mode=None, max_lag=None, '
                                'memory_budget_bytes=None, multi_tau_m=None, multi_tau_levels=None)',
    "PyToroidalDiffusionPlan": "(selection, mass_weighted=False, transition_lag=1, emit_transitions=False, "
                               "store_transition_states=False)",
    "PyDockingPlan": "(receptor, ligand, close_contact_cutoff=4.0, hydrophobic_cutoff=4.0, hydrogen_bond_cutoff=3.5, "
                     "clash_cutoff=2.5, salt_bridge_cutoff=5.5, halogen_bond_cutoff=5.5, "
                     "metal_coordination_cutoff=3.5, cation_pi_cutoff=6.0, pi_pi_cutoff=7.5, "
                     "hbond_min_angle_deg=120.0, donor_hydrogen_cutoff=1.25, allow_missing_hydrogen=False, "
                     "length_scale=1.0, max_events_per_frame=20000)",
}
# Documented byte lengths of a few, as a check on the table itself.
LENGTHS = {"PyAtomicCorrPlan": 129, "PyBundlePlan": 124, "PyMsdPlan": 235, "PySpolPlan": 252, "PyWaveletPlan": 47,
           "PyMultiPuckerPlan": 67, "PyTorsionDiffusionPlan": 11, "PyVanHovePlan": 154}

FRAME_RUN = '($self, zodi, system, chunk_frames=None, device="auto", frame_indices=None)'
TOROIDAL_METHODS = ("run", "run_full", "run_full_with_states")


def test_table_lengths():
    for name, n in LENGTHS.items():
        assert len(SIGNATURES[name].encode()) == n, name


def test_class_signatures(vp):
    missing = [n for n in SIGNATURES if not hasattr(vp, n)]
    for name, text in SIGNATURES.items():
        if name in missing:
            continue
        cls = getattr(vp, name)
        assert cls.__text_signature__ == text, name
        assert not cls.__doc__, name
        inspect.signature(cls)
    tor = vp.PyToroidalDiffusionPlan
    assert all(getattr(tor, m).__text_signature__ == FRAME_RUN for m in TOROIDAL_METHODS)
    assert [m for m in vars(tor) if not m.startswith("__")] == list(TOROIDAL_METHODS)
    if missing:
        pytest.skip(f"{len(missing)} classes not built yet: {' '.join(missing)}")
