/*
 * matio_dump: a MAT-file as libmatio reads it, for the end-to-end tests.
 *
 *     matio_dump FILE...
 *
 * For each file, a line "== FILE" when there are several (one process
 * reads every file of a test), then one line per variable, in file order,
 * in the form tests/matcheck.py prints for SciPy's reading:
 *
 *     name rows cols v0 v1 ...
 *
 * the values column by column, each printed with 17 significant digits so
 * that it reads back as the same double.  The tests compare the two
 * readings value for value; libmatio shares no code with this project or
 * with SciPy.  A variable that is not a real two-dimensional matrix of
 * doubles, or that cannot be read: a message on standard error and exit
 * status 2.
 */
#include <matio.h>
#include <stdio.h>

/* Prints the variables of one file; 0, or 2 after saying why not. */
static int Dump(const char *path)
{
    mat_t *mat = Mat_Open(path, MAT_ACC_RDONLY);
    if (mat == NULL) {
        fprintf(stderr, "matio_dump: libmatio cannot open %s\n", path);
        return 2;
    }
    int status = 0;
    matvar_t *var;
    while (status == 0 && (var = Mat_VarReadNextInfo(mat)) != NULL) {
        /* libmatio gives a version 7.3 matrix with no elements the class
         * "empty"; it is the same empty matrix as a double one of its shape. */
        const int empty = var->class_type == MAT_C_EMPTY && var->rank == 2 && var->dims[0] * var->dims[1] == 0;
        if (empty) {
            printf("%s %zu %zu\n", var->name, var->dims[0], var->dims[1]);
        } else if (var->rank != 2 || var->class_type != MAT_C_DOUBLE || var->isComplex) {
            fprintf(stderr, "matio_dump: %s is not a real 2-D double matrix\n", var->name);
            status = 2;
        } else if (Mat_VarReadDataAll(mat, var) != 0 || (var->nbytes > 0 && var->data == NULL)) {
            fprintf(stderr, "matio_dump: libmatio cannot read the data of %s\n", var->name);
            status = 2;
        } else {
            const size_t n = var->dims[0] * var->dims[1];
            const double *v = (const double *)var->data;
            printf("%s %zu %zu", var->name, var->dims[0], var->dims[1]);
            for (size_t i = 0; i < n; i++)
                printf(" %.17g", v[i]);
            printf("\n");
        }
        Mat_VarFree(var);
    }
    Mat_Close(mat);
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: matio_dump FILE...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc && status == 0; i++) {
        if (argc > 2)
            printf("== %s\n", argv[i]);
        status = Dump(argv[i]);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "matio_dump: could not write to standard output\n");
        return 2;
    }
    return status;
}
