#!/bin/sh
# Installs, on Debian 12, everything the build, the tests, the sanitizer
# build and the fuzzing need, in one command (as root):
#
#     tools/install-deps.sh
#
# The programs alone need only g++, cmake, make and zlib1g-dev; pkg-config
# and libisal-dev add the faster inflater (and deflater), libhdf5-dev
# arrayor -v7.3 and -netcdf.  The rest is the tests': GoogleTest, the
# readers the outputs are checked with (SciPy, h5py, libmatio, GNU Octave
# for MAT-files; the NetCDF library's ncdump, netCDF4, xarray with its
# h5netcdf engine and Octave's netcdf package for NetCDF-4; HDF5's h5dump,
# and jsfive under Node.js, a reader that walks the HDF5 format itself,
# installed from npm into tests/jsfive/; pandas for CSV), groff for the
# manual pages, GNU parallel for the batch recipes, strace for the write
# failures, and clang with its runtime for the fuzz targets; and what the
# README's tour draws its plots with, without a display (matplotlib, and
# gnuplot with the FreeFont fonts for GNU Octave).  .ci/run starts with it.
set -eu

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ cmake make pkg-config zlib1g-dev libgtest-dev \
  python3 python3-numpy python3-scipy libmatio-dev groff-base parallel \
  libhdf5-dev python3-h5py octave libisal-dev strace \
  hdf5-tools netcdf-bin python3-netcdf4 python3-xarray python3-h5netcdf python3-pandas octave-netcdf \
  python3-matplotlib gnuplot-nox fonts-freefont-otf \
  clang libclang-rt-14-dev >/dev/null
# Node.js and npm, where the machine has none of its own.
command -v npm >/dev/null || apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
npm ci --prefix "$(dirname "$0")/../tests/jsfive" --no-audit --no-fund --loglevel=error >/dev/null
