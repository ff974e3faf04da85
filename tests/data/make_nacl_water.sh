#!/usr/bin/env bash
# Rebuilds the small periodic NaCl-in-water fixture with GROMACS:
#   nacl_water.gro        start structure (topology for the readers)
#   nacl_water.xtc        0.1 ps frames as mdrun wrote them: every atom put
#                         back into the box on its own, molecules broken
#   nacl_water_t1000.xtc  the same frames with whole molecules, times
#                         shifted to start at 1000 ps
#   nacl_water_vel.trr    frames that hold velocities only
# SPC/E water with three Na+ and three Cl- (amber99sb-ildn ions) in a cubic
# 1.862 nm box, 300 K. Usage: make_nacl_water.sh [output dir] (default: the
# directory of this script). Needs gmx on PATH.
set -euo pipefail
out="$(cd "${1:-$(dirname "$0")}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
export GMX_MAXBACKUP=-1
gmx_q() { gmx -quiet "$@" >>log.txt 2>&1; }

cat > topol.top <<'TOP'
#include "amber99sb-ildn.ff/forcefield.itp"
#include "amber99sb-ildn.ff/spce.itp"
#include "amber99sb-ildn.ff/ions.itp"

[ system ]
NaCl in SPC/E water

[ molecules ]
TOP

common='
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.8
rvdw = 0.8
fourierspacing = 0.12
constraints = h-bonds
'
printf 'integrator = steep\nnsteps = 500\n%s' "$common" > em.mdp
printf 'integrator = md\ndt = 0.002\nnsteps = 10000\ntcoupl = v-rescale\ntc-grps = System\ntau-t = 0.1\nref-t = 300\ngen-vel = yes\ngen-temp = 300\ngen-seed = 1234\n%s' "$common" > nvt.mdp
# 10 ps of production: positions every 0.1 ps (xtc), velocities every 5 ps
# into a trr that holds no positions.
printf 'integrator = md\ndt = 0.002\nnsteps = 5000\ntcoupl = v-rescale\ntc-grps = System\ntau-t = 0.1\nref-t = 300\ncontinuation = yes\nnstxout = 0\nnstvout = 2500\nnstfout = 0\nnstxout-compressed = 50\ncompressed-x-precision = 1000\n%s' "$common" > md.mdp

gmx_q solvate -cs spc216.gro -box 1.86206 1.86206 1.86206 -o water.gro -p topol.top
gmx_q grompp -f em.mdp -c water.gro -p topol.top -o ions.tpr -maxwarn 1
echo SOL | gmx -quiet genion -s ions.tpr -o ions.gro -p topol.top -pname NA -nname CL -np 3 -nn 3 -seed 7 >>log.txt 2>&1
gmx_q grompp -f em.mdp -c ions.gro -p topol.top -o em.tpr
gmx_q mdrun -nt 2 -deffnm em
gmx_q grompp -f nvt.mdp -c em.gro -p topol.top -o nvt.tpr
gmx_q mdrun -nt 2 -deffnm nvt
gmx_q grompp -f md.mdp -c nvt.gro -t nvt.cpt -p topol.top -o md.tpr
gmx_q mdrun -nt 2 -deffnm md

cp nvt.gro "$out/nacl_water.gro"
cp md.xtc "$out/nacl_water.xtc"
cp md.trr "$out/nacl_water_vel.trr"
echo System | gmx -quiet trjconv -s md.tpr -f md.xtc -o shifted.xtc -t0 1000 -pbc mol >>log.txt 2>&1
cp shifted.xtc "$out/nacl_water_t1000.xtc"
