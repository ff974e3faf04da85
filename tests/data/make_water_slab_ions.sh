#!/usr/bin/env bash
# How water_slab_ions.{gro,top,tpr,xtc} were made with GROMACS (Debian
# package `gromacs`, AMBER99SB-ILDN, TIP3P): a 2.4 nm cube of water with two
# Na+ and two Cl- ions, centred in a 2.4 x 2.4 x 6.0 nm box (a slab with two
# water/vacuum interfaces), minimised, then 2 ps of NVT MD at 300 K with a
# frame every 0.1 ps. The .gro is the minimised start, the .tpr the MD input.
# Usage: make_water_slab_ions.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"; cd "$out"
gmx -quiet solvate -cs spc216.gro -box 2.4 2.4 2.4 -o water.gro >/dev/null 2>&1
gmx -quiet editconf -f water.gro -box 2.4 2.4 6.0 -center 1.2 1.2 3.0 -o slab.gro >/dev/null 2>&1
n=$(grep -c 'SOL' slab.gro); n=$((n / 3))
cat > topol.top <<T
#include "amber99sb-ildn.ff/forcefield.itp"
#include "amber99sb-ildn.ff/tip3p.itp"
#include "amber99sb-ildn.ff/ions.itp"

[ system ]
Water slab with ions

[ molecules ]
SOL $n
T
printf 'integrator=steep\nnsteps=0\ncutoff-scheme=Verlet\n' > ions.mdp
gmx -quiet grompp -f ions.mdp -c slab.gro -p topol.top -o ions.tpr -maxwarn 2 >/dev/null 2>&1
echo SOL | gmx -quiet genion -s ions.tpr -o slab_ions.gro -p topol.top -pname NA -nname CL -np 2 -nn 2 >/dev/null 2>&1
printf 'integrator=steep\nnsteps=500\ncutoff-scheme=Verlet\ncoulombtype=PME\nrcoulomb=1.0\nrvdw=1.0\n' > em.mdp
gmx -quiet grompp -f em.mdp -c slab_ions.gro -p topol.top -o em.tpr -maxwarn 2 >/dev/null 2>&1
gmx -quiet mdrun -deffnm em -nt 2 >/dev/null 2>&1
cat > md.mdp <<M
integrator=md
dt=0.002
nsteps=1000
nstxout-compressed=50
nstenergy=0
nstlog=0
cutoff-scheme=Verlet
coulombtype=PME
rcoulomb=1.0
rvdw=1.0
constraints=h-bonds
tcoupl=v-rescale
tc-grps=System
tau-t=0.1
ref-t=300
pcoupl=no
gen-vel=yes
gen-temp=300
gen-seed=2027
M
gmx -quiet grompp -f md.mdp -c em.gro -p topol.top -o md.tpr -maxwarn 2 >/dev/null 2>&1
gmx -quiet mdrun -deffnm md -nt 2 >/dev/null 2>&1
cp em.gro water_slab_ions.gro; cp topol.top water_slab_ions.top; cp md.tpr water_slab_ions.tpr; cp md.xtc water_slab_ions.xtc
