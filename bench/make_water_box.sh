#!/usr/bin/env bash
# Builds the water box of the pair-distance benchmarks with GROMACS: SPC/E
# water in a cubic cell of edge L nm (default 3.0, about 2,600 atoms),
# equilibrated, then a run that writes N frames (default 1001) every 0.02 ps.
#   water_box.gro   start structure (the topology for every tool)
#   water_box.pdb   the same, for tools that read PDB
#   water_box.xtc   the frames, molecules whole
#   water_box.tpr   the run input, for gmx analysis tools
# With a count M > 0, M waters are replaced by Na+ and M more by Cl-.
# Usage: make_water_box.sh <output dir> [L] [N] [M]. Needs gmx on PATH.
set -euo pipefail
out="$(mkdir -p "$1" && cd "$1" && pwd)"
edge="${2:-3.0}"
frames="${3:-1001}"
ions="${4:-0}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
export GMX_MAXBACKUP=-1
gmx_q() { gmx -quiet "$@" >>log.txt 2>&1; }

cat > topol.top <<'TOP'
#include "oplsaa.ff/forcefield.itp"
#include "oplsaa.ff/spce.itp"
#include "oplsaa.ff/ions.itp"

[ system ]
SPC/E water

[ molecules ]
TOP
common='
cutoff-scheme = Verlet
coulombtype = PME
rcoulomb = 0.9
rvdw = 0.9
fourierspacing = 0.12
'
printf 'integrator = steep\nnsteps = 500\n%s' "$common" > em.mdp
printf 'integrator = md\ndt = 0.002\nnsteps = 5000\ntcoupl = v-rescale\ntc-grps = System\ntau-t = 0.1\nref-t = 300\ngen-vel = yes\ngen-temp = 300\ngen-seed = 4321\n%s' "$common" > nvt.mdp
steps=$(( (frames - 1) * 10 ))
printf 'integrator = md\ndt = 0.002\nnsteps = %d\ntcoupl = v-rescale\ntc-grps = System\ntau-t = 0.1\nref-t = 300\ncontinuation = yes\nnstxout = 0\nnstvout = 0\nnstfout = 0\nnstxout-compressed = 10\ncompressed-x-precision = 1000\n%s' "$steps" "$common" > md.mdp

gmx_q solvate -cs spc216.gro -box "$edge" "$edge" "$edge" -o water.gro -p topol.top
if [ "$ions" -gt 0 ]; then
  gmx_q grompp -f em.mdp -c water.gro -p topol.top -o ions.tpr
  echo SOL | gmx -quiet genion -s ions.tpr -o water.gro -p topol.top -pname NA -nname CL -np "$ions" -nn "$ions" >>log.txt 2>&1
fi
gmx_q grompp -f em.mdp -c water.gro -p topol.top -o em.tpr
gmx_q mdrun -nt 2 -deffnm em
gmx_q grompp -f nvt.mdp -c em.gro -p topol.top -o nvt.tpr
gmx_q mdrun -nt 2 -deffnm nvt
gmx_q grompp -f md.mdp -c nvt.gro -t nvt.cpt -p topol.top -o md.tpr
gmx_q mdrun -nt 2 -deffnm md
echo System | gmx -quiet trjconv -s md.tpr -f md.xtc -o whole.xtc -pbc mol >>log.txt 2>&1
echo System | gmx -quiet trjconv -s md.tpr -f nvt.gro -o start.pdb -pbc mol >>log.txt 2>&1
cp nvt.gro "$out/water_box.gro"
cp start.pdb "$out/water_box.pdb"
cp whole.xtc "$out/water_box.xtc"
cp md.tpr "$out/water_box.tpr"
