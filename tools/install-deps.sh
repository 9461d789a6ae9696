#!/bin/sh
# Installs, on Debian 12, everything the build, the tests, the sanitizer
# build and the fuzzing need, in one command (as root):
#
#     tools/install-deps.sh
#
# The programs alone need only g++, cmake, make and zlib1g-dev; pkg-config
# and libisal-dev add the faster inflater, libhdf5-dev arrayor -v7.3,
# libnetcdf-dev arrayor -netcdf.  The
# rest is the tests': GoogleTest, the readers the MAT-files are checked
# with (SciPy, h5py, libmatio, GNU Octave; ncdump, netCDF4 and xarray for
# NetCDF, with Octave's netcdf package; pandas for CSV), groff for the manual pages, GNU
# parallel for the batch recipes, strace for the write failures, and clang
# with its runtime for the fuzz targets.  .ci/run starts with it.
set -eu

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  g++ cmake make pkg-config zlib1g-dev libgtest-dev \
  python3 python3-numpy python3-scipy libmatio-dev groff-base parallel \
  libhdf5-dev python3-h5py octave libisal-dev strace \
  libnetcdf-dev netcdf-bin python3-netcdf4 python3-xarray python3-pandas octave-netcdf \
  clang libclang-rt-14-dev >/dev/null
